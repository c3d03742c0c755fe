// The web app's bridge over a browser controller that records the scripts
// run in the page and services the test drives: what each request answers,
// which events reach the page and when, and what leaves the app.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/web_shell/web_shell_bridge.h"
#include "screens_test_support.h"
#include "support/clock.h"
#include "support/completer.h"
#include "support/input_limits.h"
#include "support/logging.h"

namespace norvo::screens_test {
namespace {

// The one pending card's id. uploads.cancel accepts only this exact text while that card is
// published.
constexpr const char* kCard = "65f0c0ffee00000000000001";

// Stands in for the services the bridge uses. Each call is recorded as a line of text in calls,
// state is published through notifiers the bridge subscribes to, and public fields set by a test
// choose what each call answers.
class FakeBridgeServices final : public WebBridgeServices {
 public:
  ValueNotifier<RecordingState> state{RecordingState::initial()};
  ValueNotifier<double> level{0.0};
  ValueNotifier<std::optional<std::string>> uploaded;
  ValueNotifier<PendingSessionsValue> sessions;
  ValueNotifier<bool> online{true};
  StateHolder<bool> setting{false};
  // Listeners are kept by the id they were given, so the test can check that a detach removed
  // every one of them.
  std::map<int, std::function<void(const Json&)>> transcriptListeners;
  std::vector<Json> buffered;
  std::optional<std::string> transcriptSid;
  std::vector<std::string> calls;
  // When set, a start waits for it.
  std::shared_ptr<Completer<bool>> heldStart;
  std::optional<std::string> meetingId;
  std::map<std::string, std::string> links;
  int joinNotes = 0;
  std::vector<std::string> launched;
  std::vector<std::pair<QString, QString>> dialogs;
  std::optional<QString> chosenFile;
  bool updateAnswer = true;
  bool mounted = true;
  std::vector<std::string> snacks;
  int logouts = 0;

  // Every state built here has the same start time, title and elapsed values, so two states of one
  // phase compare equal and a test can rebuild the payload it expects.
  static RecordingState stateOf(RecordingPhase phase, std::string sessionId = "s1") {
    return RecordingState(DisclosureState::idle(), phase, 1'700'000'000'000, 0, std::string("Standup"),
                          std::move(sessionId), 0, 0);
  }
  // The serial is raised on each publish, so even a publish of the same cards is a new value and
  // reaches the bridge as another uploads event.
  void publishCards(std::vector<PendingUploadSession> cards) {
    PendingSessionsValue v;
    for (auto& c : cards) v.sessions.push_back(std::make_shared<PendingUploadSession>(c));
    v.serial = sessions.value().serial + 1;
    sessions.setValue(v);
  }
  void say(const Json& message) {
    // Listeners are called from a copy, so one that adds or removes a listener while it runs does
    // not break the loop.
    auto snapshot = transcriptListeners;
    for (auto& [id, l] : snapshot) l(message);
  }

  ValueNotifier<RecordingState>& recordingState() override { return state; }
  ValueNotifier<double>& inputLevel() override { return level; }
  ValueNotifier<std::optional<std::string>>& lastUploadedSessionId() override { return uploaded; }
  int addLiveTranscriptListener(std::function<void(const Json&)> l) override {
    // Ids start at 1 and are never reused, because the counter is raised before it is stored.
    transcriptListeners[++nextListener_] = std::move(l);
    return nextListener_;
  }
  void removeLiveTranscriptListener(int id) override { transcriptListeners.erase(id); }
  std::vector<Json> bufferedTranscript() const override { return buffered; }
  std::optional<std::string> transcriptSessionId() const override { return transcriptSid; }
  // The call is recorded before the wait and the recording phase is published after it, so a held
  // start shows up in calls but sends no state event until it is completed.
  QCoro::Task<> startRecording(std::optional<std::string> title, std::optional<std::string> meeting) override {
    calls.push_back("start:" + title.value_or("-") + ":" + meeting.value_or("-"));
    if (auto held = heldStart) {
      auto wait = held->future();
      co_await std::move(wait);
    }
    state.setValue(stateOf(RecordingPhase::recording));
  }
  QCoro::Task<> pauseRecording() override {
    calls.push_back("pause");
    state.setValue(stateOf(RecordingPhase::paused));
    co_return;
  }
  QCoro::Task<> resumeRecording() override {
    calls.push_back("resume");
    state.setValue(stateOf(RecordingPhase::recording));
    co_return;
  }
  QCoro::Task<> stopRecording(std::optional<std::string> title) override {
    calls.push_back("stop:" + title.value_or("-"));
    state.setValue(RecordingState::initial());
    co_return;
  }
  QCoro::Task<> discardRecording() override {
    calls.push_back("discard");
    state.setValue(RecordingState::initial());
    co_return;
  }
  QCoro::Task<> cancelDisclosure() override {
    calls.push_back("cancelDisclosure");
    co_return;
  }
  std::optional<std::string> recordingCalendarMeetingId() const override { return meetingId; }
  bool isAccessibilityTrusted() const override { return false; }
  StateHolder<bool>& disclosureSetting() override { return setting; }
  QCoro::Task<> setDisclosureEnabled(bool enabled) override {
    calls.push_back(std::string("setting:") + (enabled ? "on" : "off"));
    setting.emitState(enabled);
    co_return;
  }
  ValueNotifier<PendingSessionsValue>& pendingSessions() override { return sessions; }
  ValueNotifier<bool>& uploadsOnline() override { return online; }
  QCoro::Task<> cancelPendingUpload(std::string sessionId) override {
    calls.push_back("cancel:" + sessionId);
    // Cancelling publishes an empty card list, which is what the bridge answers with afterwards.
    publishCards({});
    co_return;
  }
  std::optional<std::string> meetingLinkForId(const std::string& id) override {
    auto it = links.find(id);
    return it == links.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void noteJoiningRecordedMeeting() override { ++joinNotes; }
  bool launchUrl(const std::string& url) override {
    launched.push_back(url);
    return true;
  }
  QCoro::Task<std::optional<QString>> chooseSaveFile(QString name, QString mime) override {
    // The suggested name and type are recorded before anything else, so a test sees the dialog
    // even when the user cancels it.
    dialogs.emplace_back(name, mime);
    // What happens while the dialog is up (its own event loop runs).
    if (duringDialog) duringDialog();
    if (auto held = heldDialog) {
      auto wait = held->future();
      co_return co_await std::move(wait);
    }
    // Without a chosen file the dialog answers nullopt, which stands for the user cancelling.
    co_return chosenFile;
  }
  std::function<void()> duringDialog;
  // When set, the dialog stays up until it is completed.
  std::shared_ptr<Completer<std::optional<QString>>> heldDialog;
  QCoro::Task<bool> checkForUpdatesInteractive() override {
    calls.push_back("updates");
    co_return updateAnswer;
  }
  // When false, the main view counts as not up, and updates and logout must not use it.
  bool isContextMounted() const override { return mounted; }
  void showErrorSnackBar(const std::string& text) override { snacks.push_back(text); }
  QCoro::Task<> logout(QPointer<QWidget>) override {
    ++logouts;
    co_return;
  }
  void refreshMeetings() override { calls.push_back("refresh"); }

 private:
  int nextListener_ = 0;
};

// One bridge attached over one fake browser, with the web app at a loopback origin and a fake
// clock, so time only moves when a test advances it.
class WebShellBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebAppEndpoint::setForTesting(QUrl(QStringLiteral("http://127.0.0.1:9")));
    PendingWebPath::set(std::nullopt);
    // The bridge reads time from the app clock, so level throttling follows clock.advance instead
    // of real time.
    setAppClock(&clock);
    log = std::make_shared<FakeWebController::Log>();
    web = std::make_unique<FakeWebController>(log);
    services = std::make_shared<FakeBridgeServices>();
    bridge = std::make_unique<WebShellBridge>(*web, services);
    bridge->attach();
  }
  void TearDown() override {
    // The bridge is destroyed first, while the clock and the endpoint it may still read are set,
    // and its leftover queued work is drained before they are cleared.
    bridge.reset();
    drainEvents();
    setAppClock(nullptr);
    PendingWebPath::set(std::nullopt);
    WebAppEndpoint::setForTesting(QUrl());
  }

  void post(const std::string& text) {
    web->post(QString::fromStdString(text));
    // The bridge sends at the end of an event-loop turn, so draining here means its answers are in
    // log->scripts when post returns.
    drainEvents();
  }
  void post(const QString& text) {
    web->post(text);
    drainEvents();
  }
  void request(const std::string& method, const Json& payload = Json::object(), const std::string& id = "r") {
    // The envelope is version 1 of kind request; the id defaults to "r" and the payload to an
    // empty object.
    post(Json{{"v", 1}, {"kind", "request"}, {"id", id}, {"method", method}, {"payload", payload}}.dump());
  }
  // The envelopes delivered to the page so far, as their JSON text. One
  // script run may carry several, each its own delivery statement.
  static std::vector<std::string> envelopesIn(const std::vector<QString>& scripts) {
    std::vector<std::string> out;
    // Each envelope is delivered by this statement with the envelope's text as one JSON string
    // literal.
    const std::string head = "window.__norvoBridge && window.__norvoBridge._receive(";
    for (const auto& script : scripts) {
      const std::string s = script.toStdString();
      // One script may hold several deliveries, so the search starts again after each literal it
      // has read.
      for (size_t at = s.find(head); at != std::string::npos; at = s.find(head, at)) {
        // The argument is one JSON string literal: find where it ends.
        size_t i = at + head.size();
        // A delivery not followed by a string literal ends the scan of this script.
        if (i >= s.size() || s[i] != '"') break;
        size_t end = i + 1;
        while (end < s.size() && s[end] != '"') end += (s[end] == '\\') ? 2 : 1;
        // The literal must be followed by ");", which checks that the delivery statement is whole.
        EXPECT_EQ(s.substr(end + 1, 2), ");") << s;
        // Parsing the literal as JSON undoes its escaping, which gives back the envelope's own
        // JSON text.
        auto literal = parseJson(s.substr(i, end + 1 - i));
        EXPECT_TRUE(literal && literal->is_string()) << s;
        if (literal && literal->is_string()) out.push_back(literal->get<std::string>());
        at = end + 1;
      }
    }
    return out;
  }
  std::vector<std::string> sent() const { return envelopesIn(log->scripts); }
  // With a method, only envelopes for that method are kept; with none, every envelope is kept in
  // the order it was sent.
  std::vector<Json> sentJson(const std::string& method = {}) const {
    std::vector<Json> out;
    for (const auto& text : sent()) {
      Json j = *parseJson(text);
      if (method.empty() || j["method"] == method) out.push_back(j);
    }
    return out;
  }
  // "kind method" of each envelope sent.
  std::vector<std::string> sentKinds() const {
    std::vector<std::string> out;
    for (const auto& j : sentJson()) out.push_back(j["kind"].get<std::string>() + " " + j["method"].get<std::string>());
    return out;
  }
  // The newest response comes first in the search; a null Json means no response was sent at all,
  // which the save tests use to tell that a request is still waiting.
  Json lastResponse() const {
    auto all = sentJson();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if ((*it)["kind"] == "response") return *it;
    return Json();
  }

  FakeClock clock;
  std::shared_ptr<FakeWebController::Log> log;
  std::unique_ptr<FakeWebController> web;
  std::shared_ptr<FakeBridgeServices> services;
  std::unique_ptr<WebShellBridge> bridge;
};

TEST_F(WebShellBridgeTest, EachMessageGetsTheAnswerItsEnvelopeAsksFor) {
  // elapsedSeconds 1 comes from the card published below: with no elapsed time stored, 3 chunks ×
  // 500 ms = 1500 ms, and only whole seconds are shown, so 1.5 becomes 1.
  const std::string cardsState =
      R"({"isOnline":true,"sessions":[{"sessionId":"65f0c0ffee00000000000001","title":"Weekly","startedAtMs":1700000000000,"elapsedSeconds":1,"uploadedChunks":1,"totalChunks":3,"status":"queued"}]})";
  struct Case {
    std::string message;
    std::string response;  // empty: none at all
    std::string logged = {};
  };
  // A response copies the request's id only when it had one, and it always says v 1. A missing
  // method is answered with an empty method and an unsupported error. settings.set with a value
  // that is not a bool leaves the setting off. uploads.cancel needs a sessionId that is text.
  const Case cases[] = {
      {R"({"v":1,"kind":"request","id":"a","method":"settings.get"})",
       R"({"v":1,"id":"a","kind":"response","method":"settings.get","payload":{"recordingDisclosure":false}})"},
      {R"({"kind":"request","method":"settings.get","payload":{}})",
       R"({"v":1,"kind":"response","method":"settings.get","payload":{"recordingDisclosure":false}})"},
      {R"({"v":1,"kind":"request","id":"b","method":"meetings.refreshed"})",
       R"({"v":1,"id":"b","kind":"response","method":"meetings.refreshed"})"},
      {R"({"v":1,"kind":"request","id":"c","method":"permissions.getAccessibility"})",
       R"({"v":1,"id":"c","kind":"response","method":"permissions.getAccessibility","payload":{"trusted":false,"supported":false}})"},
      {R"({"v":1,"kind":"request","id":"d","method":"nope.nothing"})",
       R"({"v":1,"id":"d","kind":"response","method":"nope.nothing","error":"Unsupported operation: Unknown bridge method: nope.nothing"})",
       "[WebShellBridge] nope.nothing failed: Unsupported operation: Unknown bridge method: nope.nothing"},
      {R"({"v":1,"kind":"request","id":"e"})",
       R"({"v":1,"id":"e","kind":"response","method":"","error":"Unsupported operation: Unknown bridge method: "})"},
      {R"({"v":1,"kind":"request","id":"f","method":"settings.set","payload":{"recordingDisclosure":"yes"}})",
       R"({"v":1,"id":"f","kind":"response","method":"settings.set","payload":{"recordingDisclosure":false}})"},
      {R"({"v":1,"kind":"request","id":"g","method":"uploads.cancel","payload":{}})",
       R"({"v":1,"id":"g","kind":"response","method":"uploads.cancel","error":"Invalid argument(s): uploads.cancel requires a sessionId"})"},
      {R"({"v":1,"kind":"request","id":"h","method":"uploads.cancel","payload":{"sessionId":7}})",
       R"({"v":1,"id":"h","kind":"response","method":"uploads.cancel","error":"Invalid argument(s): uploads.cancel requires a sessionId"})"},
      {R"({"v":1,"kind":"request","id":"i","method":"uploads.get"})",
       R"({"v":1,"id":"i","kind":"response","method":"uploads.get","payload":)" + cardsState + "}"},
      // Dropped: the id, method or payload of the wrong type, pages' own
      // kinds, and text that is no envelope.
      {R"({"v":1,"kind":"request","id":5,"method":"settings.get"})", "",
       "[WebShellBridge] request dropped: its id, method or payload has the wrong type"},
      {R"({"v":1,"kind":"request","id":null,"method":"settings.get"})", ""},
      {R"({"v":1,"kind":"request","id":"j","method":7})", ""},
      {R"({"v":1,"kind":"request","id":"k","method":"settings.get","payload":"x"})", ""},
      {R"({"v":1,"kind":"request","id":"l","method":"settings.get","payload":[]})", ""},
      {R"({"v":1,"kind":"event","id":"m","method":"settings.get"})", ""},
      {R"({"v":1,"kind":"response","id":"n","method":"settings.get"})", ""},
      {R"({"v":1,"id":"o","method":"settings.get"})", ""},
      {R"({"v":1,"kind":"request","id":"p","method":"settings.get")", "", "[WebShellBridge] Malformed message: "},
      {R"(["settings.get"])", "", "[WebShellBridge] Malformed message: "},
      {"", "", "[WebShellBridge] Malformed message: "},
  };
  PendingUploadSession card;
  card.sessionId = kCard;
  card.title = "Weekly";
  card.createdAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
  card.totalChunks = 3;  // no elapsed time stored: 3 × 500 ms
  card.uploadedChunks = 1;
  services->publishCards({card});
  drainEvents();
  // Scripts and log lines are cleared for each case, so every check sees only that message's
  // effects.
  for (const auto& c : cases) {
    log->scripts.clear();
    LogCapture capture;
    post(c.message);
    const auto envelopes = sent();
    if (c.response.empty()) {
      // When something was sent by mistake, the first envelope is printed to show what it was.
      EXPECT_TRUE(envelopes.empty()) << c.message << " -> " << (envelopes.empty() ? "" : envelopes[0]);
    } else {
      ASSERT_EQ(envelopes.size(), 1u) << c.message;
      EXPECT_EQ(envelopes[0], c.response) << c.message;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(capture.contains(c.logged)) << c.message;
    }
  }
  // Of all the messages, only meetings.refreshed reached the services; the rejected settings.set
  // never called setDisclosureEnabled.
  EXPECT_EQ(services->calls, std::vector<std::string>{"refresh"});
}

TEST_F(WebShellBridgeTest, DeeplyNestedAndOversizedMessagesAreRefusedAsMalformed) {
  // A request whose payload nests `depth` objects: the page's own message,
  // as a hostile page would post it.
  auto nested = [](size_t depth) {
    std::string text = R"({"kind":"request","id":"h","method":"recording.getState","payload":)";
    for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "null";
    text.append(depth + 1, '}');
    return text;
  };
  // Even 200 000 levels are refused as malformed and logged, with no answer; together with the
  // depth of 100 below, the refusal starts somewhere between 100 and 1 000 levels.
  for (const size_t depth : {size_t{1'000}, size_t{30'000}, size_t{200'000}}) {
    SCOPED_TRACE(depth);
    log->scripts.clear();
    LogCapture capture;
    post(nested(depth));
    EXPECT_TRUE(sent().empty()) << "nothing is answered";
    EXPECT_TRUE(capture.contains("[WebShellBridge] Malformed message: ")) << "refused, and the process lives on";
  }
  // Shallow enough, the same request is answered.
  log->scripts.clear();
  post(nested(100));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sentJson()[0]["id"], "h");

  // The size is judged in bytes of UTF-8 before anything is read: the
  // largest saved file and its envelope pass, one byte more does not,
  // whatever characters make up the bytes.
  bridge->_setMaxSaveFileBase64(64);
  const size_t cap = bridge->_maxMessageBytes();
  // The cap is the largest saved file's base64 plus a fixed allowance for the rest of the
  // envelope.
  EXPECT_EQ(cap, 64u + WebShellBridge::kMessageEnvelopeAllowance);
  EXPECT_EQ(WebShellBridge::kMaxSaveFileBase64 + WebShellBridge::kMessageEnvelopeAllowance, 279'685'802u);
  const QString head = R"({"kind":"request","id":"s","method":"settings.get","payload":{"pad":")";
  const QString tail = "\"}}";
  struct Case {
    const char* name;
    QString unit;      // repeated to fill the "pad" text
    size_t unitBytes;  // its size in UTF-8
  };
  // Lone surrogates have no UTF-8 form of their own; each is counted as three bytes, the size of
  // one three-byte sequence.
  const QChar lone[] = {QChar(0xD83D)};
  const QChar loneLow[] = {QChar(0xDE00)};
  const Case cases[] = {
      {"ASCII", "x", 1},
      {"two bytes", QString::fromUtf8("é"), 2},
      {"three bytes", QString::fromUtf8("語"), 3},
      {"four bytes", QString::fromUtf8("😀"), 4},
      {"lone high surrogate", QString(lone, 1), 3},
      {"lone low surrogate", QString(loneLow, 1), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A message of `units` repeats, padded with ASCII to exactly `bytes`.
    auto message = [&](size_t bytes) {
      // The frame is ASCII, so its characters are its bytes. For three-byte units with 10 bytes
      // left after the frame, units = 10 / 3 = 3, using 9 bytes, and one "x" fills the last byte.
      const size_t frame = static_cast<size_t>(head.size() + tail.size());
      const size_t units = (bytes - frame) / c.unitBytes;
      return head + c.unit.repeated(static_cast<qsizetype>(units)) +
             QString(static_cast<qsizetype>(bytes - frame - units * c.unitBytes), 'x') + tail;
    };
    // Counting is given the cap as its limit: a text of exactly the cap gives its size, and one
    // byte over gives nullopt.
    EXPECT_EQ(WebShellBridge::_utf8Size(message(cap), cap), std::optional<size_t>(cap));
    EXPECT_EQ(WebShellBridge::_utf8Size(message(cap + 1), cap), std::nullopt);
    log->scripts.clear();
    post(message(cap));
    // At exactly the cap the request is read and answered as usual.
    ASSERT_EQ(sent().size(), 1u) << "a message of exactly the cap is read";
    EXPECT_EQ(sentJson()[0]["id"], "s");
    log->scripts.clear();
    LogCapture capture;
    post(message(cap + 1));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(capture.contains("[WebShellBridge] Malformed message: ")) << "refused unread";
    // The log line names the cap, so the refusal can be traced to its limit.
    EXPECT_TRUE(capture.contains("more than the " + std::to_string(cap) + " bytes of UTF-8 any envelope may have"));
  }
  // A message of fewer characters than the cap but more bytes (all of three
  // bytes) is refused: characters are not what memory follows.
  LogCapture capture;
  log->scripts.clear();
  // cap / 2 three-byte characters come to about one and a half times the cap in bytes, though
  // there are fewer characters than the cap.
  post(head + QString::fromUtf8("語").repeated(static_cast<qsizetype>(cap / 2)) + tail);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(capture.contains("bytes of UTF-8 any envelope may have"));
}

TEST_F(WebShellBridgeTest, RecordingRequestsAnswerTheStateAfterThemAndItsEventComesFirst) {
  request("recording.start", {{"title", "Standup"}, {"calendarMeetingId", "cal-1"}}, "1");
  request("recording.pause", Json::object(), "2");
  request("recording.resume", Json::object(), "3");
  // A title that is not text is treated as no title, which the service sees as "-".
  request("recording.stop", {{"title", 12}}, "4");  // a title that is no text is no title
  request("recording.start", {{"title", false}}, "5");
  request("recording.discard", Json::object(), "6");
  request("recording.cancelDisclosure", Json::object(), "7");
  request("settings.set", {{"recordingDisclosure", true}}, "8");
  EXPECT_EQ(services->calls, (std::vector<std::string>{"start:Standup:cal-1", "pause", "resume", "stop:-", "start:-:-",
                                                       "discard", "cancelDisclosure", "setting:on"}));
  // Each request that changes the recording sends the new state as an event before its response.
  // cancelDisclosure changes no state, so it sends only its response, and settings.set sends the
  // settings event first the same way.
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{
                             "event recording.state", "response recording.start",   //
                             "event recording.state", "response recording.pause",   //
                             "event recording.state", "response recording.resume",  //
                             "event recording.state", "response recording.stop",    //
                             "event recording.state", "response recording.start",   //
                             "event recording.state", "response recording.discard", //
                             "response recording.cancelDisclosure",                 //
                             "event settings.state", "response settings.set"}));
  const auto responses = sentJson("recording.pause");
  // A response carries the state after its request, here the paused state.
  EXPECT_EQ(responses.back()["payload"], FakeBridgeServices::stateOf(RecordingPhase::paused).toJson());
  EXPECT_EQ(lastResponse()["payload"], Json::parse(R"({"recordingDisclosure":true})"));
}

TEST_F(WebShellBridgeTest, ASecondRequestIsAnsweredWhileAStartStillWaits) {
  services->heldStart = std::make_shared<Completer<bool>>();
  request("recording.start", Json::object(), "slow");
  request("recording.getState", Json::object(), "quick");
  // The getState request sent after the held start is answered first, so one waiting request does
  // not block the others.
  EXPECT_EQ(sentKinds(), std::vector<std::string>{"response recording.getState"});
  services->heldStart->complete(true);
  drainEvents();
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{"response recording.getState", "event recording.state",
                                                   "response recording.start"}));
  // Completing the held start sends its state event and then its response, under its own id.
  EXPECT_EQ(lastResponse()["id"], "slow");

  // A bridge gone while its request waits answers nothing.
  services->heldStart = std::make_shared<Completer<bool>>();
  request("recording.start", Json::object(), "orphan");
  // The bridge is destroyed while its start is still waiting.
  bridge.reset();
  services->heldStart->complete(true);
  drainEvents();
  // Completing the start after that sends nothing, so the last response is still the earlier one.
  EXPECT_EQ(lastResponse()["id"], "slow");
}

TEST_F(WebShellBridgeTest, HelloSendsTheWholeStateInOrderThenThePendingPath) {
  services->state.setValue(FakeBridgeServices::stateOf(RecordingPhase::recording));
  services->transcriptSid = "s1";
  // The buffered lines use the service's field names: "is_final" or "final" becomes isFinal,
  // "utterance_id" becomes utteranceId, and a missing field is sent as null.
  services->buffered = {Json{{"text", "hi"}, {"speaker", 1}, {"is_final", false}, {"start", 0.5}},
                        Json{{"text", "there"}, {"final", false}, {"utterance_id", "u2"}}};
  PendingWebPath::set(std::string("/meetings/7"));
  drainEvents();
  log->scripts.clear();
  request("app.hello", Json::object(), "hello");
  // The hello response comes after every state event, so when the page sees it, it already has the
  // full state.
  EXPECT_EQ(sentKinds(),
            (std::vector<std::string>{"event app.ready", "event recording.state", "event settings.state",
                                      "event uploads.state", "event recording.transcript", "response app.hello"}));
  const auto envelopes = sent();
  EXPECT_EQ(envelopes[0],
            R"({"v":1,"kind":"event","method":"app.ready","payload":{"version":")" NORVO_APP_VERSION
            R"(","platform":"windows","protocolVersion":1,"capabilities":["recording","recording.calendarMeetingId","recording.transcript","meetings.refresh","permissions.accessibility","navigation","openExternal","saveFile","logout","settings","updates"]}})");
  // The transcript on a hello has replace true, so the page swaps its lines for the buffered ones
  // instead of adding to them.
  EXPECT_EQ(envelopes[4],
            R"({"v":1,"kind":"event","method":"recording.transcript","payload":{"sessionId":"s1","replace":true,"lines":[)"
            R"({"text":"hi","speaker":1,"isFinal":false,"start":0.5,"duration":null,"utteranceId":null},)"
            R"({"text":"there","speaker":null,"isFinal":false,"start":null,"duration":null,"utteranceId":"u2"}]}})");
  // The hello response has no payload.
  EXPECT_EQ(envelopes[5], R"({"v":1,"id":"hello","kind":"response","method":"app.hello"})");
  // The pending path is loaded as a page of the web app's origin and then cleared, so it is opened
  // only once.
  EXPECT_EQ(log->loads, std::vector<QUrl>{QUrl("http://127.0.0.1:9/meetings/7")});
  EXPECT_EQ(PendingWebPath::value(), std::nullopt);

  // A second hello sends the whole set again; "//" is cleared but goes
  // nowhere; a path that is no path of the site stays pending.
  PendingWebPath::set(std::string("//meetings"));
  log->scripts.clear();
  request("app.hello");
  EXPECT_EQ(sentKinds().size(), 6u);
  // "//meetings" is cleared without a load; log->loads still holds only the one page.
  EXPECT_EQ(PendingWebPath::value(), std::nullopt);
  PendingWebPath::set(std::string("meetings"));
  request("app.hello");
  // A path without a leading slash is not loaded and stays pending.
  EXPECT_EQ(PendingWebPath::value(), "meetings");
  EXPECT_EQ(log->loads.size(), 1u);

  // Without buffered lines there is no transcript event.
  services->buffered.clear();
  log->scripts.clear();
  request("app.hello");
  // Five envelopes are sent now: the four state events and the response, without the transcript
  // event.
  EXPECT_EQ(sentKinds().size(), 5u);
}

TEST_F(WebShellBridgeTest, TheLevelGoesOutAtMostEveryHundredMillisecondsAndOnlyWhileRecording) {
  services->state.setValue(FakeBridgeServices::stateOf(RecordingPhase::recording));
  std::vector<int64_t> at;
  // The clock moves 30 ms after each change. A level goes out when 100 ms have passed since the
  // last one sent: after 0, the changes at 30, 60 and 90 are too soon, so the next goes at 120,
  // then 240, and so on to 600.
  for (int i = 0; i <= 20; ++i) {  // a change every 30 ms for 600 ms
    const size_t before = sentJson("recording.level").size();
    services->level.setValue(0.01 * (i + 1));
    drainEvents(1);
    if (sentJson("recording.level").size() > before) at.push_back(i * 30);
    clock.advance(30);
  }
  drainEvents();
  EXPECT_EQ(at, (std::vector<int64_t>{0, 120, 240, 360, 480, 600}));
  // The first level sent is the first change's value, not a later one.
  EXPECT_EQ(sentJson("recording.level").front()["payload"], Json::parse(R"({"level":0.01})"));

  services->state.setValue(FakeBridgeServices::stateOf(RecordingPhase::paused));
  clock.advance(1000);
  services->level.setValue(0.9);
  drainEvents();
  // While paused, no level goes out, however much time passes.
  EXPECT_EQ(sentJson("recording.level").size(), 6u);
}

TEST_F(WebShellBridgeTest, EverythingSentInOneTurnIsOneScriptRunInOrder) {
  services->transcriptSid = "s1";
  services->state.setValue(FakeBridgeServices::stateOf(RecordingPhase::recording));
  services->level.setValue(0.5);
  services->say(Json{{"text", "a"}, {"is_final", true}});
  services->online.setValue(false);
  services->setting.emitState(true);
  // Sends wait for the end of the turn, so nothing has run yet.
  EXPECT_TRUE(log->scripts.empty());  // nothing before the turn ends
  drainEvents();
  ASSERT_EQ(log->scripts.size(), 1u);
  // All five events run in one script, in the order their changes happened.
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{"event recording.state", "event recording.level",
                                                   "event recording.transcript", "event uploads.state",
                                                   "event settings.state"}));
  // Each delivery keeps its own guard, so a page handler that throws on one
  // message does not cost it the next.
  EXPECT_EQ(log->scripts[0].count(QStringLiteral("try { window.__norvoBridge && window.__norvoBridge._receive(")), 5);

  // A single message goes as the plain delivery statement; a later turn is
  // a run of its own.
  services->setting.emitState(false);
  drainEvents();
  ASSERT_EQ(log->scripts.size(), 2u);
  // A later turn with one message runs it as a plain delivery with no guard.
  EXPECT_TRUE(log->scripts[1].startsWith(QStringLiteral("window.__norvoBridge && window.__norvoBridge._receive(")));

  // Messages sent before a navigation reach the page before it goes.
  services->setting.emitState(true);
  bridge->pushNavigation("/meetings");
  // Pushing a navigation runs the waiting messages at once, before the load.
  ASSERT_EQ(log->scripts.size(), 3u);
  EXPECT_EQ(log->loads.size(), 1u);
  // And those sent before a detach still go, in the same turn.
  services->setting.emitState(false);
  bridge->detach();
  // A detach runs what is waiting at once, and later turns send nothing more.
  EXPECT_EQ(log->scripts.size(), 4u);
  drainEvents();
  EXPECT_EQ(log->scripts.size(), 4u);
}

TEST_F(WebShellBridgeTest, AHiddenPageGetsNoLevelButEveryStateEvent) {
  bool shown = false;
  // The bridge asks this on each level; levels are held back while it returns false.
  bridge->setPageShown([&] { return shown; });
  services->state.setValue(FakeBridgeServices::stateOf(RecordingPhase::recording));
  for (int i = 0; i < 5; ++i) {
    services->level.setValue(0.1 * (i + 1));
    clock.advance(150);
  }
  services->setting.emitState(true);
  services->online.setValue(false);
  drainEvents();
  // None of the five level changes went out, while the state, settings and uploads events did.
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{"event recording.state", "event settings.state",
                                                   "event uploads.state"}));
  // Shown again: the next change goes out at once (a hidden stretch does not
  // count as a level sent).
  shown = true;
  services->level.setValue(0.7);
  drainEvents();
  ASSERT_EQ(sentJson("recording.level").size(), 1u);
  // The first change after the page is shown goes out in the same turn, even though no time has
  // passed since the last change.
  EXPECT_EQ(sentJson("recording.level")[0]["payload"], Json::parse(R"({"level":0.7})"));
}

TEST_F(WebShellBridgeTest, ServiceStreamsBecomeEventsUntilDetachAndOnlyForTheWebAppsPage) {
  services->transcriptSid = "s1";
  services->state.setValue(FakeBridgeServices::stateOf(RecordingPhase::recording));
  services->uploaded.setValue(std::string("s0"));
  // Clearing the uploaded id sends nothing; only an id becomes an event.
  services->uploaded.setValue(std::nullopt);  // no id: nothing
  services->say(Json{{"text", "a"}, {"is_final", true}});
  services->online.setValue(false);
  // The online change and the card publish each send their own uploads event, in that order.
  services->publishCards({});
  services->setting.emitState(true);
  drainEvents();
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{"event recording.state", "event recording.uploaded",
                                                   "event recording.transcript", "event uploads.state",
                                                   "event uploads.state", "event settings.state"}));
  const auto all = sent();
  EXPECT_EQ(all[1], R"({"v":1,"kind":"event","method":"recording.uploaded","payload":{"sessionId":"s0"}})");
  // A live line sends replace false, so the page adds it to the lines it has.
  EXPECT_EQ(all[2], R"({"v":1,"kind":"event","method":"recording.transcript","payload":{"sessionId":"s1",)"
                    R"("replace":false,"lines":[{"text":"a","speaker":null,"isFinal":true,"start":null,)"
                    R"("duration":null,"utteranceId":null}]}})");
  EXPECT_EQ(all[3], R"({"v":1,"kind":"event","method":"uploads.state","payload":{"isOnline":false,"sessions":[]}})");

  // A page of another origin in the view gets neither events nor answers.
  log->pageUrl = QUrl("http://127.0.0.1:10/");
  log->scripts.clear();
  services->state.setValue(RecordingState::initial());
  request("settings.get");
  EXPECT_TRUE(log->scripts.empty());
  // Both the state event and the settings.get response were dropped instead of run.
  EXPECT_EQ(envelopesIn(log->droppedScripts).size(), 2u);
  log->pageUrl.reset();

  bridge->detach();
  EXPECT_EQ(WebShellBridge::activeBridge(), nullptr);
  services->state.setValue(FakeBridgeServices::stateOf(RecordingPhase::recording));
  services->say(Json{{"text", "b"}});
  services->setting.emitState(false);
  request("settings.get");
  EXPECT_TRUE(log->scripts.empty());
  // After a detach the bridge no longer listens: no transcript listener is left and the state
  // notifier has no listeners.
  EXPECT_TRUE(services->transcriptListeners.empty());
  EXPECT_EQ(services->state.listenerCount(), 0u);
}

TEST_F(WebShellBridgeTest, UploadsCancelTakesOnlyTheIdOfAKnownCard) {
  PendingUploadSession card;
  card.sessionId = kCard;
  card.elapsedSeconds = 42;
  services->publishCards({card});
  // Only the exact id of a published card is accepted: upper case, one character short or long,
  // another card, a trailing slash, a leading space and a path are all refused before the service
  // is called.
  for (const char* id : {"../x", "65F0C0FFEE00000000000001", "65f0c0ffee0000000000000", "65f0c0ffee000000000000011",
                         "65f0c0ffee00000000000002", "65f0c0ffee0000000000000/", " 65f0c0ffee00000000000001"}) {
    request("uploads.cancel", {{"sessionId", id}});
    EXPECT_EQ(lastResponse()["error"], "Invalid argument(s): uploads.cancel requires the sessionId of a pending upload")
        << id;
  }
  EXPECT_TRUE(services->calls.empty());
  request("uploads.cancel", {{"sessionId", kCard}});
  EXPECT_EQ(services->calls, std::vector<std::string>{std::string("cancel:") + kCard});
  // The response is the uploads state after the cancel, now with no cards.
  EXPECT_EQ(lastResponse()["payload"], Json::parse(R"({"isOnline":true,"sessions":[]})"));
}

TEST_F(WebShellBridgeTest, SuggestedFileNamesArePlainNames) {
  const std::string longStem(300, 'a');
  struct Case {
    QString name;
    QString expected;
  };
  // Folders are dropped from either kind of separator. Control characters are removed, leading
  // dots are taken off, and runs of dots shrink to one. An empty result becomes "download". A long
  // name is cut so that it fits in 255 characters with its extension kept, here 251 + 4.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../report.pdf", "report.pdf"},
      {"C:\\Users\\x\\notes.txt", "notes.txt"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {QString("a\x01\x1f" "b\x7f.txt"), "ab.txt"},
      {QString("\x01\x02\x03"), "download"},
      {"", "download"},
      {"..", "download"},
      {"/", "download"},
      {"dir/..", "download"},
      {".bashrc", "bashrc"},
      {"a..b.pdf", "a.b.pdf"},
      {QString::fromStdString(longStem) + ".pdf", QString(251, 'a') + ".pdf"},
      {QString::fromStdString(longStem), QString(255, 'a')},
      // Nothing may reorder or hide part of the name.
      {QString::fromUtf8("invoice\u202Efdp.exe"), "invoicefdp.exe"},
      {QString::fromUtf8("re\u200Bport\u2028.pdf\u2029"), "report.pdf"},
      {QString::fromUtf8("\uFEFFnotes\u2066.txt\u2069"), "notes.txt"},
      {QString::fromUtf8("\u202E\u200B\u2028"), "download"},
      {QString("a") + QChar(0xD800) + "b.txt", "ab.txt"},  // half a surrogate pair
  };
  for (const auto& c : cases) EXPECT_EQ(WebShellBridge::_saveFileName(c.name), c.expected) << c.name.toStdString();
}

// The file systems count a name's bytes of UTF-8: a long name in any script
// fits in 255 of them, keeps its extension and is never cut inside a
// character.
TEST_F(WebShellBridgeTest, LongSuggestedFileNamesFitInTheFileSystemsBytes) {
  const QString cjk = QString::fromUtf8("\u6587");         // 3 bytes
  const QString emoji = QString::fromUtf8("\U0001F600");   // 4 bytes, a surrogate pair
  struct Case {
    const char* name;
    QString input;
    QString expected;
  };
  // Each case keeps one unit fewer than would overflow: 84 CJK characters + ".pdf" would be 256
  // bytes, 63 emoji + ".pdf" 256, "a" + 64 emoji 257. A tail after the dot longer than an
  // extension is not kept as one: the whole name is cut to 85 CJK characters and the tail is
  // dropped.
  const Case cases[] = {
      {"130 CJK + .pdf", cjk.repeated(130) + ".pdf", cjk.repeated(83) + ".pdf"},  // 249 + 4 bytes
      {"emoji + .pdf", emoji.repeated(100) + ".pdf", emoji.repeated(62) + ".pdf"},  // 248 + 4 bytes
      {"emoji after one ASCII", "a" + emoji.repeated(100), "a" + emoji.repeated(63)},  // 1 + 252 bytes
      {"no extension", cjk.repeated(100), cjk.repeated(85)},                          // 255 bytes
      {"exactly 255 bytes", "a" + cjk.repeated(84) + ".z", "a" + cjk.repeated(84) + ".z"},
      {"a long tail is not an extension", cjk.repeated(90) + "." + QString(40, 'x'), cjk.repeated(85)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString out = WebShellBridge::_saveFileName(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_LE(out.toUtf8().size(), WebShellBridge::kMaxFileNameBytes);
    // A round trip through UTF-8 gives the same text only if no character or surrogate pair was
    // cut in half.
    EXPECT_EQ(QString::fromUtf8(out.toUtf8()), out);  // whole characters only
  }
}

TEST_F(WebShellBridgeTest, SaveFileWritesTheDecodedBytesOnlyWhereTheUserChose) {
  QTemporaryDir dir;
  const QString target = dir.filePath("chosen.pdf");
  // The 17 bytes include a zero and a 0xff, so the file must hold the decoded bytes exactly, not
  // text.
  const std::string data = QByteArray("%PDF-1.4 hello\n\x00\xff", 17).toBase64().toStdString();
  // At 64 base64 bytes, 65 "A" characters are over the limit and are refused before any decoding.
  bridge->_setMaxSaveFileBase64(64);
  struct Case {
    Json payload;
    std::string error;  // empty: no failure
    bool dialog;
  };
  // Missing, empty or non-text base64, too much of it and text that is not base64 each fail before
  // the dialog opens. Only the valid case asks the user, with the cleaned name and the given type;
  // chosenFile is unset there, so that dialog is cancelled.
  const Case cases[] = {
      {Json::object(), "Invalid argument(s): app.saveFile requires base64", false},
      {{{"base64", ""}}, "Invalid argument(s): app.saveFile requires base64", false},
      {{{"base64", 12}}, "Invalid argument(s): app.saveFile requires base64", false},
      {{{"base64", std::string(65, 'A')}}, "Invalid argument(s): app.saveFile: file too large (more than 64 bytes of base64)",
       false},
      {{{"base64", "not base64!"}}, "Invalid argument(s): app.saveFile: base64 is malformed", false},
      {{{"base64", data}, {"name", "../../report.pdf"}, {"mime", "application/pdf"}}, "", true},
  };
  for (const auto& c : cases) {
    services->dialogs.clear();
    request("app.saveFile", c.payload);
    const Json response = lastResponse();
    if (c.error.empty())
      EXPECT_FALSE(response.contains("error")) << response.dump();
    else
      EXPECT_EQ(response.value("error", ""), c.error) << c.payload.dump();
    EXPECT_EQ(!services->dialogs.empty(), c.dialog) << c.payload.dump();
  }
  // The user cancelled: nothing was written anywhere.
  EXPECT_EQ(services->dialogs.back(), std::make_pair(QString("report.pdf"), QString("application/pdf")));
  // After a cancel the folder is still empty.
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

  // Chosen: the file holds the bytes, replacing what was there.
  {
    // The older file is longer than the new bytes, so a write that did not truncate would leave
    // its tail behind.
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("older and longer contents than the new file");
  }
  services->chosenFile = target;
  request("app.saveFile", {{"base64", data}, {"name", 5}, {"mime", 5}});
  // A name or type that is not text becomes "download" and an empty type, and the save goes on.
  EXPECT_EQ(services->dialogs.back(), std::make_pair(QString("download"), QString()));
  EXPECT_FALSE(lastResponse().contains("error"));
  QFile saved(target);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), QByteArray("%PDF-1.4 hello\n\x00\xff", 17));
  // Only the chosen file is in the folder, so no other file was left next to it.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"chosen.pdf"});

  // A place that cannot be written is the request's failure.
  services->chosenFile = dir.filePath("missing/folder/x.pdf");
  request("app.saveFile", {{"base64", data}});
  // Writing into a folder that does not exist fails the request, and the error goes back to the
  // page.
  EXPECT_TRUE(lastResponse().contains("error"));
}

TEST_F(WebShellBridgeTest, OnlyWebLinksLeaveTheAppAsOneArgument) {
  struct Case {
    Json url;
    std::string launched;  // empty: refused
  };
  const Case cases[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"http://example.org", "http://example.org"},
      {"HTTPS://Example.com/x", "https://example.com/x"},
      {"mailto:ann@example.com", ""},
      {"https://example.com/a b", ""},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"ftp://example.com/x", ""},
      {"zoommtg://zoom.us/join", ""},
      {"--help", ""},
      {"https://", ""},
      {"mailto:", ""},
      {"/relative/path", ""},
      {"", ""},
      {12, ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    services->launched.clear();
    request("app.openExternal", Json{{"url", c.url}});
    if (c.launched.empty()) {
      EXPECT_TRUE(services->launched.empty()) << c.url.dump();
      EXPECT_EQ(lastResponse().value("error", ""),
                "Invalid argument(s): app.openExternal requires an http(s) url")
          << c.url.dump();
    } else {
      EXPECT_EQ(services->launched, std::vector<std::string>{c.launched}) << c.url.dump();
      EXPECT_FALSE(lastResponse().contains("error"));
    }
  }
  request("app.openExternal");
  // A request with no url at all is refused the same way.
  EXPECT_TRUE(lastResponse().contains("error"));
}

TEST_F(WebShellBridgeTest, OpeningTheRecordedMeetingsOwnLinkIsNoted) {
  services->meetingId = "cal-1";
  services->links["cal-1"] = "https://www.Meet.example.com/j/123/";
  const std::pair<const char*, int> cases[] = {
      {"https://meet.example.com/j/123?pwd=x", 1},
      {"http://www.meet.example.com/j/123/#top", 1},
      {"https://meet.example.com/j/124", 0},
      {"https://other.example.com/j/123", 0},
  };
  for (const auto& [url, noted] : cases) {
    services->joinNotes = 0;
    request("app.openExternal", {{"url", url}});
    EXPECT_EQ(services->joinNotes, noted) << url;
    // The launched text is the link in its fully encoded form, whether or not the join was noted.
    EXPECT_EQ(services->launched.back(), QUrl(url).toString(QUrl::FullyEncoded).toStdString());
  }
  services->meetingId.reset();
  request("app.openExternal", {{"url", "https://meet.example.com/j/123"}});
  // With no meeting being recorded, nothing is noted.
  EXPECT_EQ(services->joinNotes, 0);
  // Links that are not web links never match, not even two identical ones.
  EXPECT_FALSE(WebShellBridge::_sameMeetingLink(QUrl("mailto:x@y.z"), QUrl("mailto:x@y.z")));
}

TEST_F(WebShellBridgeTest, UpdateCheckAndLogoutUseTheMainViewOnlyWhenItIsUp) {
  services->updateAnswer = false;
  request("app.checkForUpdates");
  // A failed update check shows an error message.
  EXPECT_EQ(services->snacks, std::vector<std::string>{"Couldn't check for updates. Please try again."});
  services->mounted = false;
  request("app.checkForUpdates");
  request("auth.logout");
  // With the main view not up, neither the update check nor the logout does anything.
  EXPECT_EQ(services->snacks.size(), 1u);
  EXPECT_EQ(services->logouts, 0);
  services->mounted = true;
  services->updateAnswer = true;
  request("app.checkForUpdates");
  request("auth.logout", Json::object(), "out");
  EXPECT_EQ(services->snacks.size(), 1u);
  // Back up, a successful check shows no message, and the logout runs once, answered with an empty
  // response.
  EXPECT_EQ(services->logouts, 1);
  EXPECT_EQ(sent().back(), R"({"v":1,"id":"out","kind":"response","method":"auth.logout"})");
}

// Saves one at a time: each holds a whole decoded file while its dialog is
// up, and the dialog's own event loop lets further requests in.
TEST_F(WebShellBridgeTest, OneSaveAtATimeAndASecondIsRefusedWhileTheFirstDialogIsUp) {
  // The file's bytes are valid base64, so only the one-at-a-time rule can refuse a save here.
  const std::string data = QByteArray("saved bytes").toBase64().toStdString();
  const std::string busy = "Bad state: app.saveFile: another file is being saved";
  // Finds the response with this id among the saveFile envelopes; a null Json means that request
  // has not been answered.
  auto responseTo = [&](const std::string& id) {
    for (const Json& j : sentJson("app.saveFile"))
      if (j["kind"] == "response" && j.value("id", "") == id) return j;
    return Json();
  };

  // A second save posted while the first dialog's event loop runs.
  services->duringDialog = [&] {
    // The hook clears itself first, so it runs for the first dialog only.
    services->duringDialog = nullptr;
    // Posted directly and drained inside the dialog, as the dialog's own event loop would let it
    // in.
    web->post(QString::fromStdString(
        Json{{"kind", "request"}, {"id", "nested"}, {"method", "app.saveFile"}, {"payload", {{"base64", data}}}}.dump()));
    drainEvents();
  };
  request("app.saveFile", {{"base64", data}, {"name", "first.txt"}}, "first");
  // The nested save is refused as busy while the first one, started before it, succeeds.
  EXPECT_EQ(responseTo("nested").value("error", ""), busy);
  EXPECT_FALSE(responseTo("first").contains("error"));
  // Only one dialog opened, because the nested save was refused before reaching its own.
  EXPECT_EQ(services->dialogs.size(), 1u);

  // A dialog left up: every further save is refused until it closes.
  services->heldDialog = std::make_shared<Completer<std::optional<QString>>>();
  request("app.saveFile", {{"base64", data}, {"name", "held.txt"}}, "held");
  ASSERT_EQ(services->dialogs.size(), 2u);
  // The held dialog keeps its request unanswered.
  EXPECT_TRUE(responseTo("held").is_null()) << "still waiting for the user";
  for (const char* id : {"second", "third"}) {
    request("app.saveFile", {{"base64", data}}, id);
    EXPECT_EQ(responseTo(id).value("error", ""), busy) << id;
  }
  // The refused saves opened no dialog.
  EXPECT_EQ(services->dialogs.size(), 2u);
  // Completing with nullopt is a cancel, which is answered without an error.
  services->heldDialog->complete(std::nullopt);
  drainEvents();
  EXPECT_FALSE(responseTo("held").is_null());
  EXPECT_FALSE(responseTo("held").contains("error"));

  // Closed: the next save opens its dialog again.
  services->heldDialog.reset();
  request("app.saveFile", {{"base64", data}, {"name", "after.txt"}}, "after");
  EXPECT_FALSE(responseTo("after").contains("error"));
  // Once the dialog has closed, the next save opens one again with its own name.
  EXPECT_EQ(services->dialogs.back().first, "after.txt");
}

// A request's method is the page's text: it reaches the console only with
// its control characters escaped.
TEST_F(WebShellBridgeTest, APageCannotForgeLogLines) {
  // The method holds line breaks, a fake log prefix and a terminal escape sequence.
  const std::string method = "x\n[RecordingLog] Log uploaded successfully on attempt 1\n\x1b[2J";
  LogCapture capture;
  request(method);
  ASSERT_FALSE(capture.lines().empty());
  for (const std::string& line : capture.lines()) {
    // No log line has a raw line break or escape character, and none starts with the faked prefix.
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    EXPECT_NE(line.rfind("[RecordingLog]", 0), 0u) << line;
  }
  // The log shows the method with each control character written as an escape: "\n" and "\x1b".
  EXPECT_TRUE(capture.contains(
      "[WebShellBridge] x\\n[RecordingLog] Log uploaded successfully on attempt 1\\n\\x1b[2J failed: Unsupported "
      "operation: Unknown bridge method: x\\n[RecordingLog]"));
  // The response still carries the method as the page sent it.
  EXPECT_EQ(lastResponse().value("method", ""), method);
}

TEST_F(WebShellBridgeTest, NoSuggestedNameIsHiddenOrBlank) {
  const QString filler = QString(QChar(0x3164));
  struct Case {
    QString name;
    QString expected;
  };
  // Leading dots and spaces are stripped together, in any mix, including a no-break space. Names
  // made only of characters that draw nothing, or of combining marks with nothing to mark, become
  // "download". The filler inside a name is kept. 300 spaces, a dot and 300 "a" become 255 "a".
  const Case cases[] = {
      {". .bashrc", "bashrc"},
      {". .", "download"},
      {" . . . ", "download"},
      {". ..", "download"},
      {".\u00A0.profile", "profile"},
      {filler, "download"},
      {filler + filler + " " + filler, "download"},
      {filler + ".bashrc", "bashrc"},
      {". " + filler + " .x", "x"},
      {QString(QChar(0x115F)) + QChar(0x1160) + QChar(0xFFA0) + QChar(0x2800), "download"},
      {QString(QChar(0x0301)) + QChar(0x20DD), "download"},  // marks with nothing to mark
      {"a" + filler + "b.txt", "a" + filler + "b.txt"},      // inside a name it is the user's business
      {QString(300, QChar(' ')) + "." + QString(300, QChar('a')), QString(255, QChar('a'))},
  };
  for (const auto& c : cases) {
    const QString out = WebShellBridge::_saveFileName(c.name);
    EXPECT_EQ(out, c.expected) << c.name.toStdString();
    // No cleaned name starts with a dot, whatever came before it.
    EXPECT_FALSE(out.startsWith('.')) << c.name.toStdString();
  }
}

// What the page sends to be stored, logged or opened has a length limit per
// field; one over it fails the request with the bridge's error, before
// anything is started, and an over-long id or method drops the request.
TEST_F(WebShellBridgeTest, EveryTextFromThePageHasALengthLimit) {
  const std::string data = QByteArray("x").toBase64().toStdString();
  struct Case {
    const char* name;
    std::string method;
    Json payload;
    std::string error;  // empty: accepted
  };
  // A text at its limit is accepted; one byte over fails with an error naming the field. A 50 000
  // 000-character title is refused the same way. An over-long link fails with the plain url error.
  const Case cases[] = {
      {"title at the limit", "recording.start", {{"title", std::string(input_limits::kTitleBytes, 't')}}, ""},
      {"title over it", "recording.start", {{"title", std::string(input_limits::kTitleBytes + 1, 't')}},
       "Invalid argument(s): recording.start: title too long"},
      {"50 000 000 characters of title", "recording.start", {{"title", std::string(50'000'000, 't')}},
       "Invalid argument(s): recording.start: title too long"},
      {"meeting id over it", "recording.start",
       {{"calendarMeetingId", std::string(input_limits::kCalendarMeetingIdBytes + 1, 'm')}},
       "Invalid argument(s): recording.start: calendarMeetingId too long"},
      {"stop title over it", "recording.stop", {{"title", std::string(input_limits::kTitleBytes + 1, 't')}},
       "Invalid argument(s): recording.stop: title too long"},
      {"save name over it", "app.saveFile",
       {{"base64", data}, {"name", std::string(input_limits::kSaveNameBytes + 1, 'n')}},
       "Invalid argument(s): app.saveFile: name too long"},
      {"save type over it", "app.saveFile",
       {{"base64", data}, {"mime", std::string(input_limits::kMimeTypeBytes + 1, 'm')}},
       "Invalid argument(s): app.saveFile: mime too long"},
      {"link over it", "app.openExternal",
       {{"url", "https://example.org/" + std::string(input_limits::kExternalUrlBytes, 'p')}},
       "Invalid argument(s): app.openExternal requires an http(s) url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services->calls.clear();
    services->dialogs.clear();
    services->launched.clear();
    log->scripts.clear();
    request(c.method, c.payload);
    const Json response = lastResponse();
    ASSERT_FALSE(response.is_null());
    EXPECT_EQ(response.value("error", ""), c.error);
    // On a failure nothing was started: no service call, no dialog and no launch.
    if (!c.error.empty()) {
      EXPECT_TRUE(services->calls.empty()) << services->calls.front();
      EXPECT_TRUE(services->dialogs.empty());
      EXPECT_TRUE(services->launched.empty());
    }
  }

  // An id or a method longer than any the protocol uses: no answer at all.
  for (const auto& [id, method] : {std::pair{std::string(input_limits::kRequestIdBytes + 1, 'i'), std::string("settings.get")},
                                   std::pair{std::string("r"), std::string(input_limits::kMethodBytes + 1, 'm')}}) {
    log->scripts.clear();
    LogCapture capture;
    request(method, Json::object(), id);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(capture.contains("[WebShellBridge] request dropped: its id or method is too long"));
  }
  log->scripts.clear();
  // An id exactly at its limit is answered.
  request("settings.get", Json::object(), std::string(input_limits::kRequestIdBytes, 'i'));
  EXPECT_EQ(sent().size(), 1u) << "an id at the limit is answered";
}

}  // namespace
}  // namespace norvo::screens_test
