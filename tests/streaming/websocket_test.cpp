// The live audio socket client against real servers on loopback: an in-test
// server where the exact bytes matter, the dev service's live websocket where
// the whole exchange (and its faults) does.

#include <gtest/gtest.h>

#include <QFile>
#include <QHttpServer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>
#include <QWebSocketServer>
#include <set>

#include "audio_stream_ws.h"
#include "core/recording/disclosure/disclosure_record_store.h"
#include "core/recording/live_frame_sender.h"
#include "data/datasource/remote/voice_note_websocket_controller.h"
#include "streaming_test_support.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "toolkit/callback_awaitable.h"

namespace norvo {
namespace {

using test::waitUntil;

// The token holds &, =, /, + and ?, so every URL check sees each of them percent-escaped, as in
// tok%26en%3Dsecret%2F%2B%3F. Its word "secret" lets the log checks catch any line that carries
// the token.
const std::string kToken = "tok&en=secret/+?";
// The session id most clients start with. The expected frames spell it out literally, so a change
// here must be made in those strings too. Data frames' chunk ids are built as this id, an
// underscore and a number.
const std::string kSid = "65f0c0ffee0000000000abcd";

// Records every session event as a string, in the order it came, so tests compare whole sequences.
// An error becomes "error:" plus its message, and a data response becomes its type, ":" and its
// id. The two hooks let a test act from inside the callback on a disconnect or an acknowledgement.
struct RecordingCallback : ILiveAudioWssCallback {
  std::vector<std::string> events;
  std::vector<Json> transcripts;
  // Called after "disconnected" is recorded, so a reconnect started from here already finds the
  // drop counted.
  std::function<void()> afterDisconnect;
  std::function<void(const std::string&)> onAck;
  void onSessionConnecting() override { events.push_back("connecting"); }
  void onSessionConnected() override { events.push_back("connected"); }
  void onSessionDisconnected() override {
    events.push_back("disconnected");
    if (afterDisconnect) afterDisconnect();
  }
  // Kept apart from events so a test can check that the kind stays the same while the message text
  // changes from attempt to attempt.
  std::vector<std::string> errorKinds;
  void onSessionError(const std::string& m, const std::string& kind) override {
    events.push_back("error:" + m);
    errorKinds.push_back(kind);
  }
  void onSessionDataResponse(const std::string& type, const std::string& id) override {
    events.push_back(type + ":" + id);
    // Receives each acknowledged id as it arrives; the dev-service test hands it to
    // LiveFrameSender::onAck.
    if (onAck) onAck(id);
  }
  void onSessionCancelled() override { events.push_back("cancelled"); }
  void onSessionEnded() override { events.push_back("ended"); }
  void onLiveTranscript(const Json& m) override { transcripts.push_back(m); }
  // Counts exact matches only: "connected" never counts "connecting", and "error:" entries must
  // match their whole text.
  size_t count(const std::string& e) const { return std::count(events.begin(), events.end(), e); }
};

// Points a client at a loopback port. It reads the constant kToken, always reports the internet as
// available, and reads disclosure records from the real store, which the fixtures' TempPrefs
// backs. The same optional END metadata is returned whatever session id is asked for.
LiveSocketEnvironment envFor(quint16 port, std::optional<EndSessionMetadata> metadata = std::nullopt) {
  LiveSocketEnvironment env;
  env.apiHost = "127.0.0.1:" + std::to_string(port);
  env.accessToken = []() -> QCoro::Task<std::string> { co_return kToken; };
  env.isInternetAvailable = []() -> QCoro::Task<bool> { co_return true; };
  // The metadata is captured by value, so the session id argument is ignored and every END of this
  // environment sees the same times, or none.
  env.sessionMetadata = [metadata](std::string) -> QCoro::Task<std::optional<EndSessionMetadata>> {
    co_return metadata;
  };
  // Goes through DisclosureRecordStore, so a test that saves or overwrites the stored record
  // changes what the next END carries.
  env.disclosureRecord = [](std::string id) -> QCoro::Task<std::optional<Json>> {
    co_return co_await DisclosureRecordStore::read(std::move(id));
  };
  return env;
}

// The table fixes how ackedChunkIds works. The string entries of chunk_ids win whenever at least
// one of them is non-empty; numbers, nulls and empty strings are skipped. Only when none remain
// does a non-empty string chunk_id count. Duplicates appear once, in first-seen order. For
// example, ["",2,"x_9"] gives x_9, and [1,"",null] falls back to c_3.
TEST(LiveSocketProtocol, AckedChunkIds) {
  struct Case {
    const char* message;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"type":"chunk_received","chunk_ids":["a_1","b_2"],"chunk_id":"c_3"})", {"a_1", "b_2"}},
      {R"({"chunk_ids":[1,"",null],"chunk_id":"c_3"})", {"c_3"}},
      {R"({"chunk_ids":[],"chunk_id":"c_3"})", {"c_3"}},
      {R"({"chunk_ids":["", 2,"x_9"]})", {"x_9"}},
      {R"({"chunk_ids":[1],"chunk_id":""})", {}},
      {R"({"chunk_id":7})", {}},
      {R"({"type":"chunk_received"})", {}},
      {R"({"chunk_ids":["a_1","b_2","a_1","a_1"]})", {"a_1", "b_2"}},  // each id once
  };
  // The message is streamed into a failure, so a failing row names itself.
  for (const auto& c : cases)
    EXPECT_EQ(VoiceNoteWebsocketController::ackedChunkIds(Json::parse(c.message)), c.ids) << c.message;
}

// Fixes buildUrl's query. The token always comes first. session_id follows when an id is set.
// type=create is added only while sessionCreated is false. calendar_meeting_id and channels=2
// appear only together with type=create; one channel adds nothing. With no session id, nothing but
// the token is written, even when a calendar id and two channels are set.
TEST(LiveSocketProtocol, UrlForms) {
  RecordingCallback cb;
  // A token with = and & in it must reach the query as q%3D1%26r, and decode back unchanged.
  const std::string token = "q=1&r";
  const std::string base = "ws://127.0.0.1:9/audio/stream/ws?token=q%3D1%26r";
  struct Case {
    const char* what;
    std::string sessionId;
    bool created;
    std::string calendar;
    int channels;
    std::string host;
    std::string url;
  } cases[] = {
      {"no session", "", false, "cal", 2, "127.0.0.1:9", base},
      {"first connect", kSid, false, "", 1, "127.0.0.1:9", base + "&session_id=" + kSid + "&type=create"},
      {"calendar and stereo", kSid, false, "evt 1&x=y", 2, "127.0.0.1:9",
       base + "&session_id=" + kSid + "&type=create&calendar_meeting_id=evt%201%26x%3Dy&channels=2"},
      {"after session_created", kSid, true, "cal", 2, "127.0.0.1:9", base + "&session_id=" + kSid},
      {"encoded session id", "a&b=c#d", true, "", 1, "127.0.0.1:9", base + "&session_id=a%26b%3Dc%23d"},
      {"remote host", "", false, "", 1, "api.example.test",
       "wss://api.example.test/audio/stream/ws?token=q%3D1%26r"},
  };
  for (const auto& c : cases) {
    // Port 9 and the per-case host are only read by buildUrl; no socket is opened in this test.
    auto env = envFor(9);
    env.apiHost = c.host;
    VoiceNoteWebsocketController client(&cb, env);
    client.sessionId = c.sessionId;
    client.sessionCreated = c.created;
    client.calendarMeetingId = c.calendar;
    client.channels = c.channels;
    const QUrl url = client.buildUrl(token);
    // Compared fully encoded so that each escape matters. The decoded values are then checked to
    // round-trip to the originals.
    EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), c.url) << c.what;
    if (!c.sessionId.empty()) {
      EXPECT_EQ(QUrlQuery(url).queryItemValue("session_id", QUrl::FullyDecoded).toStdString(), c.sessionId);
    }
    EXPECT_EQ(QUrlQuery(url).queryItemValue("token", QUrl::FullyDecoded).toStdString(), token);
  }
}

// The service's words that refuse the access token, and words of other
// refusals that must not cost a renewal.
TEST(LiveSocketProtocol, WordsThatRefuseTheToken) {
  // The phrases decide which texts count as a token refusal. "missing token field" names the token
  // yet is not a refusal, and neither is empty text, so such an error costs no renewal.
  struct Case {
    const char* text;
    bool refused;
  } cases[] = {
      {"invalid or expired token", true}, {"Token expired", true},        {"JWT token is invalid", true},
      {"token revoked", true},            {"Unauthorized", true},         {"not authenticated", true},
      {"resume refused", false},          {"unknown session", false},     {"malformed session_id", false},
      {"injected error", false},          {"refused request 3", false},   {"missing token field", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VoiceNoteWebsocketController::saysTokenRefused(c.text), c.refused) << c.text;
  // The text can come from "detail" as well as from "message". A numeric message carries no text,
  // and an error with no text refuses nothing.
  EXPECT_TRUE(VoiceNoteWebsocketController::errorRefusesToken(Json::parse(R"({"type":"error","detail":"Invalid token"})")));
  EXPECT_FALSE(VoiceNoteWebsocketController::errorRefusesToken(Json::parse(R"({"type":"error","message":401})")));
  EXPECT_FALSE(VoiceNoteWebsocketController::errorRefusesToken(Json::parse(R"({"type":"error"})")));
  // The 4401 close code alone counts as a refused token. Policy violation (1008) does not count by
  // its code; only its reason can make it one.
  EXPECT_TRUE(VoiceNoteWebsocketController::isTokenRefusedCloseCode(4401));
  EXPECT_FALSE(VoiceNoteWebsocketController::isTokenRefusedCloseCode(1008));
}

// The app's token source and its renewal, whose answer waits until the test
// gives it: the tokens it was asked to renew, and the token connects open
// with now.
struct HeldRenewal {
  // Each token handed to a renewal, in call order. Tests compare it whole to count renewals and to
  // see which token each one was for.
  std::vector<std::string> asked;
  // The resume handle of the latest pending renewal. A second renewal overwrites it, so only the
  // newest one can be answered through it.
  std::function<void(TokenRenewal)> answer;
  // What the next token read returns. Tests change it before answering a renewal, so the connect
  // that follows opens with the new token.
  std::string current = "token-1";
  // While set, reading the token waits until `readToken` is called.
  bool holdReads = false;
  // Completes a held token read, and only while holdReads is set.
  std::function<void(std::string)> readToken;
};

// Records the refused token, then suspends until the test calls state->answer with an outcome. The
// shared state stays alive across the suspension because both the coroutine and the awaitable's
// lambda own it.
QCoro::Task<TokenRenewal> heldRenewal(std::shared_ptr<HeldRenewal> state, std::string refused) {
  state->asked.push_back(refused);
  CallbackAwaitable<TokenRenewal> held([state](std::function<void(TokenRenewal)> done) { state->answer = std::move(done); });
  co_return co_await held;
}

// Takes the environment by value and returns the changed copy, so the caller's environment keeps
// its constant token.
LiveSocketEnvironment withRenewal(LiveSocketEnvironment env, const std::shared_ptr<HeldRenewal>& state) {
  env.accessToken = [state]() -> QCoro::Task<std::string> {
    // Copies current at read time, so a later change to current affects later reads only.
    if (!state->holdReads) co_return std::string(state->current);
    CallbackAwaitable<std::string> held([state](std::function<void(std::string)> done) {
      state->readToken = std::move(done);
    });
    co_return co_await held;
  };
  // Each refusal starts its own held renewal; they all share the one state.
  env.renewRefusedToken = [state](std::string refused) { return heldRenewal(state, std::move(refused)); };
  return env;
}

// A bare websocket server that records what each client sent and answers
// only when told to.
class RawServer : public ::testing::Test {
 protected:
  // Port 0 picks a free port, which the client's environment reads back through serverPort().
  void SetUp() override {
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
      // Drains every pending connection. urls, peers and received stay parallel, one entry per
      // server-side socket in connect order.
      while (auto* ws = server.nextPendingConnection()) {
        urls.push_back(ws->requestUrl());
        peers.push_back(ws);
        const size_t index = peers.size() - 1;
        received.emplace_back();
        // The index is captured rather than a reference, because emplace_back on received may move
        // the inner vectors; the lookup by index still finds the right one.
        QObject::connect(ws, &QWebSocket::textMessageReceived,
                         [this, index](const QString& t) { received[index].push_back(t.toStdString()); });
      }
    });
    // Built only after listen, so the port is known. Setting sessionId makes the first connect ask
    // with type=create.
    client = std::make_unique<VoiceNoteWebsocketController>(&cb, envFor(server.serverPort()));
    client->sessionId = kSid;
  }
  // Drops the client while the server, the log capture and the callback it reports to are all
  // still alive.
  void TearDown() override { client.reset(); }

  // Brings one connect to a greeted session. It waits for the new server-side socket, then for the
  // client to log "WebSocket opened" while still CONNECTING, and only then sends session_created.
  // That message alone makes isWebsocketConnected true.
  void connectAndGreet(VoiceNoteWebsocketController::ResultFn onResult = {}) {
    const size_t before = peers.size();
    startDetached(client->connectWebsocket(std::move(onResult)));
    // Looks only at sockets newer than before, so a second call, as in the replaced-socket test,
    // ignores the ones already open.
    ASSERT_TRUE(waitUntil([&] { return peers.size() > before && peers.back()->state() == QAbstractSocket::ConnectedState; }));
    ASSERT_TRUE(waitUntil([&] { return client->wssState == VoiceWssStates::CONNECTING && log.contains("WebSocket opened"); }));
    peers.back()->sendTextMessage(R"({"type":"session_created","session_id":")" + QString::fromStdString(kSid) + "\"}");
    ASSERT_TRUE(waitUntil([&] { return client->isWebsocketConnected(); }));
  }
  // The frames the newest server-side socket received; tests read it to see exactly what went out
  // on the current socket.
  std::vector<std::string>& last() { return received.back(); }

  // Backs the preference store, so DisclosureRecordStore reads and writes real data that a test
  // can also overwrite directly.
  test::TempPrefs prefs;
  LogCapture log;
  QWebSocketServer server{"raw", QWebSocketServer::NonSecureMode};
  std::vector<QUrl> urls;
  std::vector<QWebSocket*> peers;
  std::vector<std::vector<std::string>> received;
  RecordingCallback cb;
  std::unique_ptr<VoiceNoteWebsocketController> client;
};

TEST_F(RawServer, NothingGoesOutBeforeTheServerSpeaksThenExactMessages) {
  std::vector<bool> results;
  const size_t before = peers.size();
  startDetached(client->connectWebsocket([&](bool ok) { results.push_back(ok); }));
  ASSERT_TRUE(waitUntil([&] { return peers.size() > before && log.contains("WebSocket opened"); }));

  // Open but not yet greeted: nothing may be sent.
  EXPECT_EQ(client->wssState, VoiceWssStates::CONNECTING);
  // The socket is open but not greeted. A pause is dropped without a result, speaker activity
  // reports false, and the connect's waiter has heard nothing yet.
  EXPECT_FALSE(client->isWebsocketConnected());
  client->sendPauseReq();
  EXPECT_FALSE(client->sendSpeakerActivity({Json{{"t", 1}, {"mic", 0.5}, {"sys", 0.0}}}));
  EXPECT_TRUE(results.empty());

  // Only the service's first message finishes the connect: the waiter hears true and
  // sessionCreated becomes true.
  peers.back()->sendTextMessage(R"({"type":"session_created","session_id":"65f0c0ffee0000000000abcd"})");
  ASSERT_TRUE(waitUntil([&] { return client->isWebsocketConnected(); }));
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_TRUE(client->sessionCreated);

  // The chunk id is the session id, an underscore and a millisecond-style number. The base64
  // payload is passed through unchanged as "data".
  client->sendAudioData(kSid + "_1700000000000", "AAEC");
  client->sendPauseReq();
  client->sendCancelReq();
  // An empty event list is not sent and reports false, so it is not one of the five frames the
  // test waits for.
  EXPECT_FALSE(client->sendSpeakerActivity({}));
  EXPECT_TRUE(client->sendSpeakerActivity({Json{{"t", 123}, {"mic", 0.25}, {"sys", 0}}, Json{{"t", 124}, {"name", "Ana"}}}));
  // With no title, END still writes "title":null and device_type. With no stored metadata it
  // carries no times and no duration.
  EXPECT_TRUE(test::run(client->sendEndReq(std::nullopt)));

  // Five frames, in call order: data, pause, cancel, speaker_activity and end. The empty speaker
  // activity wrote nothing.
  ASSERT_TRUE(waitUntil([&] { return last().size() == 5; }));
  const std::vector<std::string> expected = {
      R"({"type":"data","data":"AAEC","id":"65f0c0ffee0000000000abcd","chunk_id":"65f0c0ffee0000000000abcd_1700000000000"})",
      R"({"type":"pause","id":"65f0c0ffee0000000000abcd"})",
      R"({"type":"cancel","id":"65f0c0ffee0000000000abcd"})",
      R"({"type":"speaker_activity","id":"65f0c0ffee0000000000abcd","events":[{"t":123,"mic":0.25,"sys":0},{"t":124,"name":"Ana"}]})",
      R"({"type":"end","id":"65f0c0ffee0000000000abcd","title":null,"device_type":"windows"})",
  };
  EXPECT_EQ(last(), expected);
  // The token travels percent-escaped in the upgrade URL, and the first connect carries
  // type=create.
  EXPECT_EQ(urls.front().toString(QUrl::FullyEncoded).toStdString(),
            "ws://127.0.0.1:" + std::to_string(server.serverPort()) +
                "/audio/stream/ws?token=tok%26en%3Dsecret%2F%2B%3F&session_id=" + kSid + "&type=create");

  // A later close gives the same result callback false.
  peers.back()->close();
  // When the server closes, the same result callback that heard true now hears false, and the
  // state drops to DISCONNECTED.
  ASSERT_TRUE(waitUntil([&] { return cb.count("disconnected") == 1; }));
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(client->wssState, VoiceWssStates::DISCONNECTED);
  // An END on a closed socket reports false and writes nothing.
  EXPECT_FALSE(test::run(client->sendEndReq("late")));

  // No log line may hold any part of the token, whether from the URL or from anywhere else.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// The first message of a socket resumes the owner, the connect's waiter and
// the message's own handling: the owner writes first, whoever registered.
TEST_F(RawServer, OnTheFirstMessageTheOwnerWritesBeforeTheConnectsWaiter) {
  // The owner sends audio as soon as the session is ready, and the connect's waiter sends a pause.
  // The data frame must reach the server first, whatever order the two were registered in.
  struct FirstWriter : RecordingCallback {
    VoiceNoteWebsocketController* client = nullptr;
    void onSessionReadyToSend() override {
      events.push_back("ready");
      client->sendAudioData(kSid + "_1699999999999", "AAEC");
    }
  } owner;
  // A separate client, so the owner that writes on readiness is this callback and not the
  // fixture's.
  VoiceNoteWebsocketController first(&owner, envFor(server.serverPort()));
  first.sessionId = kSid;
  owner.client = &first;
  const size_t before = peers.size();
  startDetached(first.connectWebsocket([&](bool ok) {
    owner.events.push_back(ok ? "result:true" : "result:false");
    if (ok) first.sendPauseReq();
  }));
  ASSERT_TRUE(waitUntil([&] { return peers.size() > before && log.contains("WebSocket opened"); }));
  peers.back()->sendTextMessage(R"({"type":"session_created","session_id":")" + QString::fromStdString(kSid) + "\"}");
  ASSERT_TRUE(waitUntil([&] { return last().size() == 2; }));
  EXPECT_NE(last()[0].find(R"("type":"data")"), std::string::npos) << "the owner's audio first";
  EXPECT_NE(last()[1].find(R"("type":"pause")"), std::string::npos);
  // "connected" is told only after the waiter's result, and "ready" comes before both.
  EXPECT_EQ(owner.events, (std::vector<std::string>{"connecting", "ready", "result:true", "connected"}));
}

TEST_F(RawServer, EndCarriesStoredMetadataAndDisclosure) {
  EndSessionMetadata md;
  // createdAt is given in local time, so END must turn it back into UTC: start_time
  // 2024-03-05T13:07:09.123Z.
  md.createdAt = QDateTime(QDate(2024, 3, 5), QTime(13, 7, 9, 123), Qt::UTC).toLocalTime();
  md.endTime = QDateTime(QDate(2024, 3, 5), QTime(14, 0, 0, 0), Qt::UTC);
  // The microseconds follow the whole-second end time in the written stamp: 14:00:00 with 456
  // becomes 14:00:00.000456Z.
  md.endTimeMicros = 456;
  // A duration of zero is still written, as "duration":0, and not left out.
  md.elapsedSeconds = 0;
  // A fresh client, because the metadata is fixed when the environment is built.
  client = std::make_unique<VoiceNoteWebsocketController>(&cb, envFor(server.serverPort(), md));
  client->sessionId = kSid;
  DisclosureRecord record;
  record.startedAt = QDateTime(QDate(2024, 3, 5), QTime(13, 0, 0, 0), Qt::UTC);
  // Saved before connecting, under the key for kSid, so the first END finds the record.
  test::run(DisclosureRecordStore::save(kSid, record));
  connectAndGreet();

  // The quotes in the title must come out JSON-escaped in the frame.
  EXPECT_TRUE(test::run(client->sendEndReq("Weekly \"sync\"")));
  // A stored record that is not a JSON object is logged and left out.
  prefs.prefs->setString(DisclosureRecordStore::keyFor(kSid), "not json");
  EXPECT_TRUE(test::run(client->sendEndReq("Weekly \"sync\"")));
  ASSERT_TRUE(waitUntil([&] { return last().size() == 2; }));
  const std::string head =
      R"({"type":"end","id":"65f0c0ffee0000000000abcd","title":"Weekly \"sync\"","device_type":"windows",)"
      R"("start_time":"2024-03-05T13:07:09.123Z","end_time":"2024-03-05T14:00:00.000456Z","duration":0)";
  // The first END carries the stored record serialized with its default fields, and startedAt in
  // UTC milliseconds.
  EXPECT_EQ(last()[0], head + R"(,"disclosure":{"method":"none","app":null,"apps":[],"startedAt":"2024-03-05T13:00:00.000Z","autoUnmuted":false,"restored":"notNeeded","clipDurationMs":0,"interrupted":false}})");
  EXPECT_EQ(last()[1], head + "}");
  EXPECT_TRUE(log.contains("unreadable, END sent without it"));
}

TEST_F(RawServer, ServerMessagesReachTheCallback) {
  connectAndGreet();
  QWebSocket* peer = peers.back();
  // chunk_ids wins over chunk_id, so this gives two acknowledgements, a_1 and a_2, and zz_9 none.
  peer->sendTextMessage(R"({"type":"chunk_received","chunk_ids":["a_1","a_2"],"chunk_id":"zz_9"})");
  // A transcript goes to onLiveTranscript whole, and never into events.
  peer->sendTextMessage(R"({"type":"transcript_chunk","utterance_id":"u1","speaker":"S","is_final":false,"final":false})");
  // The service's own error text is not passed on: the callback hears "Error from websocket".
  peer->sendTextMessage(R"({"type":"error","message":"ignored text"})");
  peer->sendTextMessage(R"({"type":"surprise"})");
  // Text that is not JSON is only logged as a listener error, and the socket stays up.
  peer->sendTextMessage("{not json");
  peer->sendTextMessage(R"({"type":"session_cancelled"})");
  peer->sendTextMessage(R"({"type":"session_ended"})");
  // session_resumed with the client's own id reports "connected" a second time.
  peer->sendTextMessage(R"({"type":"session_resumed","session_id":"65f0c0ffee0000000000abcd"})");
  // Messages are handled in order, so once the second "connected" is in, every earlier message has
  // been handled.
  ASSERT_TRUE(waitUntil([&] { return cb.count("connected") == 2; }));
  EXPECT_EQ(cb.events, (std::vector<std::string>{"connecting", "connected", "chunk_received:a_1",
                                                 "chunk_received:a_2", "error:Error from websocket", "cancelled",
                                                 "ended", "connected"}));
  ASSERT_EQ(cb.transcripts.size(), 1u);
  EXPECT_EQ(cb.transcripts[0]["utterance_id"], "u1");
  EXPECT_TRUE(log.contains("Unknown WebSocket message type: \"surprise\""));
  EXPECT_TRUE(log.contains("Error in WebSocket listener: "));
  EXPECT_TRUE(client->isWebsocketConnected()) << "an error message leaves the socket open";
  EXPECT_EQ(client->sessionId, kSid);
}

// While creating, the answer's session_id replaces the client's own id, even when it is missing or
// null, which leaves the id empty. The next URL then follows it, with no session_id at all.
TEST_F(RawServer, TheAnswerToACreateNamesTheSessionEvenNoneAndTheNextUrlFollowsIt) {
  struct Case {
    const char* name;
    const char* answer;
    std::string sessionId;
    std::string nextQuery;
  } cases[] = {
      {"the server's own id", R"({"type":"session_created","session_id":"srv0000000000000000000001"})",
       "srv0000000000000000000001", "token=t&session_id=srv0000000000000000000001"},
      {"no id", R"({"type":"session_created"})", "", "token=t"},
      {"null id", R"({"type":"session_created","session_id":null})", "", "token=t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client for each case, so sessionCreated starts false and the answer is taken as the
    // answer to a create.
    client = std::make_unique<VoiceNoteWebsocketController>(&cb, envFor(server.serverPort()));
    client->sessionId = kSid;
    const size_t before = peers.size();
    startDetached(client->connectWebsocket());
    ASSERT_TRUE(waitUntil([&] { return peers.size() > before && log.contains("WebSocket opened"); }));
    peers.back()->sendTextMessage(QString::fromLatin1(c.answer));
    ASSERT_TRUE(waitUntil([&] { return client->isWebsocketConnected(); }));
    EXPECT_TRUE(client->sessionCreated);
    EXPECT_EQ(client->sessionId, c.sessionId);
    // The token is passed as plain "t", so the query shows the exact items and their order.
    EXPECT_EQ(client->buildUrl("t").query().toStdString(), c.nextQuery);
  }
}

// Mid-session, an answer naming another session (or none) is logged and
// ignored: every later frame and the END still carry the client's id, and a
// reconnect resumes the client's session.
TEST_F(RawServer, AForeignOrNullSessionIdMidSessionIsIgnoredFramesAndEndKeepTheId) {
  const std::string foreign = "f0f0f0f0f0f0f0f0f0f0f0f0";
  // Every mix of a foreign id, a null id, a missing id and a numeric id, arriving in either answer
  // type after the session already exists.
  const QString answers[] = {
      QString::fromStdString(R"({"type":"session_created","session_id":")" + foreign + "\"}"),
      QString::fromStdString(R"({"type":"session_resumed","session_id":")" + foreign + "\"}"),
      R"({"type":"session_created","session_id":null})",
      R"({"type":"session_resumed","session_id":null})",
      R"({"type":"session_resumed"})",
      R"({"type":"session_created","session_id":7})",
  };
  connectAndGreet();
  ASSERT_EQ(cb.count("connected"), 1u);
  size_t frame = 0;
  for (const QString& answer : answers) {
    SCOPED_TRACE(answer.toStdString());
    // Counts the "Ignored session_" lines before each send, so the wait below sees exactly one new
    // line for each answer.
    const size_t ignoredBefore = std::count_if(log.lines().begin(), log.lines().end(), [](const std::string& l) {
      return l.rfind("Ignored session_", 0) == 0;
    });
    peers.back()->sendTextMessage(answer);
    ASSERT_TRUE(waitUntil([&] {
      return static_cast<size_t>(std::count_if(log.lines().begin(), log.lines().end(), [](const std::string& l) {
               return l.rfind("Ignored session_", 0) == 0;
             })) == ignoredBefore + 1;
    }));
    EXPECT_EQ(client->sessionId, kSid);
    EXPECT_EQ(cb.count("connected"), 1u) << "an ignored answer reports nothing";
    // The numbers go 1700000000000, +2, +4 and so on, so each answer is followed by one distinct
    // data frame carrying the client's id.
    client->sendAudioData(kSid + "_" + std::to_string(1'700'000'000'000 + 2 * frame++), "AAEC");
  }
  EXPECT_TRUE(test::run(client->sendEndReq("t")));
  // Six data frames and the END, all on the one socket.
  ASSERT_TRUE(waitUntil([&] { return last().size() == std::size(answers) + 1; }));
  for (const auto& text : last()) {
    const auto message = parseJson(text);
    ASSERT_TRUE(message) << text;
    EXPECT_EQ((*message)["id"], kSid) << text;
  }
  // The END is the last frame sent, and it too carries kSid.
  EXPECT_EQ(parseJson(last().back())->value("type", ""), "end");

  // The reconnect asks to resume the client's own session; its answer with
  // that id is taken.
  peers.back()->close();
  ASSERT_TRUE(waitUntil([&] { return cb.count("disconnected") == 1; }));
  const size_t before = peers.size();
  startDetached(client->connectWebsocket());
  ASSERT_TRUE(waitUntil([&] { return peers.size() > before; }));
  EXPECT_EQ(QUrlQuery(urls.back()).queryItemValue("session_id").toStdString(), kSid);
  EXPECT_FALSE(QUrlQuery(urls.back()).hasQueryItem("type"));
  ASSERT_TRUE(waitUntil([&] { return log.contains("WebSocket opened"); }));
  peers.back()->sendTextMessage(QString::fromStdString(R"({"type":"session_resumed","session_id":")" + kSid + "\"}"));
  // An answer naming the client's own id is taken and reported as a second "connected".
  ASSERT_TRUE(waitUntil([&] { return cb.count("connected") == 2; }));
  EXPECT_EQ(client->sessionId, kSid);
}

// The live socket's JSON: nesting deeper than any message of the service
// is malformed, logged and dropped, and the connection carries on.
TEST_F(RawServer, DeeplyNestedServerMessagesAreDroppedAndTheSocketStaysUp) {
  connectAndGreet();
  // Each depth is well past the nesting of any real message. The deepest is 200,000 levels.
  for (const size_t depth : {size_t{1'000}, size_t{30'000}, size_t{200'000}}) {
    SCOPED_TRACE(depth);
    // Arrays keep the deepest one under the incoming size cap.
    const std::string nested = R"({"type":"chunk_received","chunk_ids":)" + std::string(depth, '[') +
                               R"("x_1")" + std::string(depth, ']') + "}";
    ASSERT_LT(nested.size(), VoiceNoteWebsocketController::kMaxIncomingMessageBytes);
    // Counted before each send, so the wait catches the one new "not JSON" line for this depth.
    const size_t errors = std::count_if(log.lines().begin(), log.lines().end(), [](const std::string& l) {
      return l.rfind("Error in WebSocket listener: message is not JSON", 0) == 0;
    });
    peers.back()->sendTextMessage(QString::fromStdString(nested));
    ASSERT_TRUE(waitUntil([&] {
      return static_cast<size_t>(std::count_if(log.lines().begin(), log.lines().end(), [](const std::string& l) {
               return l.rfind("Error in WebSocket listener: message is not JSON", 0) == 0;
             })) == errors + 1;
    }));
    EXPECT_TRUE(client->isWebsocketConnected());
  }
  // A plain acknowledgement afterwards proves the socket still works. The x_1 buried in the
  // nesting was never acknowledged.
  peers.back()->sendTextMessage(R"({"type":"chunk_received","chunk_id":"x_2"})");
  ASSERT_TRUE(waitUntil([&] { return cb.count("chunk_received:x_2") == 1; }));
  EXPECT_EQ(cb.count("chunk_received:x_1"), 0u);
}

TEST_F(RawServer, LargeMessagesCloseTheSocketAndLogLinesStayShort) {
  connectAndGreet();
  QWebSocket* peer = peers.back();
  // Within the limit: handled, but its log line is cut.
  const QString longAck = R"({"type":"chunk_received","chunk_ids":[")" + QString(3000, 'x') + R"("]})";
  peer->sendTextMessage(longAck);
  // Three events: connecting, connected and this acknowledgement, whose id keeps all 3000
  // characters.
  ASSERT_TRUE(waitUntil([&] { return cb.events.size() == 3; }));
  EXPECT_EQ(cb.events.back(), "chunk_received:" + std::string(3000, 'x'));
  bool cut = false;
  for (const auto& line : log.lines())
    if (line.rfind("WebSocket message: ", 0) == 0 && line.find("xxx") != std::string::npos) {
      EXPECT_LT(line.size(), 600u) << "a message reaches the log cut short";
      // The cut log line still states the message's whole length, in characters, in parentheses.
      cut = line.find("(" + std::to_string(longAck.size()) + " characters)") != std::string::npos;
    }
  EXPECT_TRUE(cut);

  // Over the limit: never read into the event loop; the socket goes down and
  // the owner's recovery takes over.
  const QString huge = R"({"type":"chunk_received","chunk_ids":[")" +
                       QString(int(VoiceNoteWebsocketController::kMaxIncomingMessageBytes), 'y') + R"("]})";
  peer->sendTextMessage(huge);
  // The socket is closed rather than the message read. The owner hears one "disconnected", and no
  // part of the payload reaches any event.
  ASSERT_TRUE(waitUntil([&] { return cb.count("disconnected") == 1; }));
  EXPECT_EQ(cb.count("chunk_received:" + std::string(10, 'y')), 0u);
  for (const auto& e : cb.events) EXPECT_EQ(e.find("yyyy"), std::string::npos);
  EXPECT_FALSE(client->isWebsocketConnected());
}

TEST_F(RawServer, ReplacedSocketCloseDoesNotMarkTheNewOneDown) {
  connectAndGreet();
  QWebSocket* first = peers.back();
  // A second connect while the first socket is open closes that socket itself. Its log line says
  // "replaced socket".
  connectAndGreet();  // replaces the open socket
  ASSERT_TRUE(waitUntil([&] { return log.contains("WebSocket closed (replaced socket)"); }));
  EXPECT_EQ(first->state(), QAbstractSocket::UnconnectedState);
  // The old socket's end is told once, when the new connect gives it up,
  // ahead of the new one's start; its late close says nothing.
  EXPECT_EQ(cb.events, (std::vector<std::string>{"connecting", "connected", "disconnected", "connecting", "connected"}));
  EXPECT_TRUE(client->isWebsocketConnected());
  // The session was created on the first socket, so the second URL has no type=create.
  EXPECT_EQ(urls.back().query().contains("type=create"), false) << "the second connect resumes";
}

// Starts sendEndReq, then stores its result through the pointer, so the test can poll for the
// END's outcome while the task runs detached.
QCoro::Task<> noteEnd(VoiceNoteWebsocketController* client, std::optional<bool>* written) {
  auto send = client->sendEndReq(std::string("Notes"));
  *written = co_await std::move(send);
}

// An END begun on one socket, the socket replaced while the END waited for
// the session's stored times: the new socket is open but the service has
// not spoken on it, and its owner's held audio goes out only then. The END
// is not written ahead of it; one written after it follows the audio.
TEST_F(RawServer, AnEndBegunOnAReplacedSocketIsNotWrittenBeforeTheNewOnesFirstMessage) {
  // Holds the completion of the END's metadata read, so the test picks the moment the END resumes.
  std::function<void(bool)> releaseTimes;
  LiveSocketEnvironment env = envFor(server.serverPort());
  env.sessionMetadata = [&releaseTimes](std::string) -> QCoro::Task<std::optional<EndSessionMetadata>> {
    // The metadata read suspends until releaseTimes is called, then returns no metadata.
    CallbackAwaitable<bool> held([&releaseTimes](std::function<void(bool)> done) { releaseTimes = std::move(done); });
    co_await held;
    co_return std::nullopt;
  };
  // The owner writes its held audio only when told the session is ready to send.
  struct HeldAudio : RecordingCallback {
    VoiceNoteWebsocketController* client = nullptr;
    void onSessionReadyToSend() override { client->sendAudioData(kSid + "_1699999999999", "AAEC"); }
  } owner;
  VoiceNoteWebsocketController first(&owner, env);
  first.sessionId = kSid;
  owner.client = &first;
  // Waits until the "WebSocket opened" lines number as many as the peers, so a second call waits
  // for the new socket's own open line.
  auto connectAndWaitOpen = [&] {
    const size_t before = peers.size();
    startDetached(first.connectWebsocket());
    return waitUntil([&] { return peers.size() > before && peers.back()->state() == QAbstractSocket::ConnectedState; }) &&
           waitUntil([&] { return first.wssState == VoiceWssStates::CONNECTING && log.count("WebSocket opened") == peers.size(); });
  };
  ASSERT_TRUE(connectAndWaitOpen());
  peers.back()->sendTextMessage(R"({"type":"session_created","session_id":")" + QString::fromStdString(kSid) + "\"}");
  ASSERT_TRUE(waitUntil([&] { return first.isWebsocketConnected(); }));

  std::optional<bool> written;
  startDetached(noteEnd(&first, &written));
  // The END is now suspended inside the metadata read.
  ASSERT_TRUE(waitUntil([&] { return bool(releaseTimes); }));
  // Replaced while the END waits. The new socket is open, but the service has not spoken on it.
  ASSERT_TRUE(connectAndWaitOpen());  // replaced; the service has not spoken on the new one yet
  // Resumes the END on a socket not yet greeted. It reports false instead of writing.
  releaseTimes(true);
  ASSERT_TRUE(waitUntil([&] { return written.has_value(); }));
  EXPECT_FALSE(*written) << "END waits for a socket its owner could write its held audio on";
  // Gives any stray write time to arrive before checking that the new socket received nothing.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(last().empty()) << "nothing went out on the new socket before the service spoke";
  EXPECT_EQ(owner.count("disconnected"), 1u) << "the replaced socket's end was told";

  // Greeting the new socket lets the owner write its held audio.
  peers.back()->sendTextMessage(R"({"type":"session_resumed","session_id":")" + QString::fromStdString(kSid) + "\"}");
  ASSERT_TRUE(waitUntil([&] { return first.isWebsocketConnected(); }));
  // Cleared, so the wait below sees the new END's own hold rather than the old one.
  releaseTimes = nullptr;
  startDetached(noteEnd(&first, &written));
  ASSERT_TRUE(waitUntil([&] { return bool(releaseTimes); }));
  releaseTimes(true);
  // The held audio goes first and the END follows it.
  ASSERT_TRUE(waitUntil([&] { return last().size() == 2; }));
  EXPECT_NE(last()[0].find(R"("type":"data")"), std::string::npos) << "the held audio first";
  EXPECT_NE(last()[1].find(R"("type":"end")"), std::string::npos);
}

TEST_F(RawServer, ReconnectWhileConnectingOpensNothing) {
  std::vector<bool> results;
  // Forced to CONNECTING, so reconnectWss answers false at once and opens no socket.
  client->wssState = VoiceWssStates::CONNECTING;
  test::run(client->reconnectWss([&](bool ok) { results.push_back(ok); }));
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_TRUE(peers.empty());

  // Disposing a client that never opened only logs.
  test::run(client->dispose());
  EXPECT_TRUE(log.contains("Error closing WebSocket (may not have been initialized): "));
  EXPECT_EQ(client->wssState, VoiceWssStates::DISCONNECTED);
}

TEST_F(RawServer, AServiceThatSaysErrorAtEveryAttemptIsCountedWhateverItsWords) {
  // Each attempt: the socket opens, the service says "error" in words of
  // its own (a request number) and closes it. That is no connection: the
  // connect's waiter hears only false, and nothing may be sent on it.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::vector<bool> results;
    const size_t before = peers.size();
    startDetached(client->connectWebsocket([&](bool ok) { results.push_back(ok); }));
    ASSERT_TRUE(waitUntil([&] { return peers.size() > before && peers.back()->state() == QAbstractSocket::ConnectedState; }));
    // The request number in the text differs on every attempt, yet the log says the error once and
    // counts the repeats.
    peers.back()->sendTextMessage(QString(R"({"type":"error","message":"refused request %1"})").arg(attempt));
    ASSERT_TRUE(waitUntil([&] { return cb.count("error:Error from websocket") == size_t(attempt); }));
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(client->isWebsocketConnected());
    peers.back()->close();
    // The waiter's false comes with the close, not with the error message.
    ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_EQ(cb.count("connected"), 0u);
  }
  EXPECT_EQ(cb.count("error:Error from websocket"), 3u);
  EXPECT_EQ(log.count("WebSocket message: {\"type\":\"error\""), 1u) << "said once, then counted";
  // Three closes, but "WebSocket closed" is logged once; the later ones are counted.
  EXPECT_EQ(log.count("WebSocket closed"), 1u);
  // The service lets the session in: the count is said.
  connectAndGreet();
  // When a session is finally let in, the counted error is said a second time, with its count: two
  // more after the first.
  EXPECT_EQ(log.count("WebSocket message: {\"type\":\"error\""), 2u);
  EXPECT_TRUE(log.contains("refused request 3\"} (2 more times)"));
}

TEST_F(RawServer, FailedOpenReportsAnErrorWithoutTheToken) {
  const quint16 port = server.serverPort();
  // With the server closed, the open fails. test::run finishes the connect, and the waiter hears
  // false.
  server.close();
  client = std::make_unique<VoiceNoteWebsocketController>(&cb, envFor(port));
  std::vector<bool> results;
  test::run(client->connectWebsocket([&](bool ok) { results.push_back(ok); }));
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(client->wssState, VoiceWssStates::DISCONNECTED);
  // Only "connecting" and then one error; nothing is ever reported as connected.
  ASSERT_EQ(cb.events.size(), 2u);
  EXPECT_EQ(cb.events[1].rfind("error:", 0), 0u);
  EXPECT_TRUE(log.contains("WebSocket failed "));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(RawServer, AServiceQuotingTheTokenOfAnEarlierSocketOrOfTheCurrentOneGetsNeitherLogged) {
  // Shared, so the test can change the token between sockets while the client keeps reading
  // through it.
  auto current = std::make_shared<std::string>("socket-token-1/AAAA+aaaa");
  LiveSocketEnvironment env = envFor(server.serverPort());
  env.accessToken = [current]() -> QCoro::Task<std::string> { co_return std::string(*current); };
  client = std::make_unique<VoiceNoteWebsocketController>(&cb, env);
  client->sessionId = kSid;
  connectAndGreet();
  // The app's token is refreshed; the next socket opens with the new one.
  *current = "socket-token-2/BBBB+bbbb";
  connectAndGreet();
  ASSERT_EQ(QUrlQuery(urls.back()).queryItemValue("token", QUrl::FullyDecoded).toStdString(), *current);
  // The service quotes both: the one the session began with, percent-escaped
  // in lower case, and the current one JSON-escaped.
  peers.back()->sendTextMessage(
      R"({"type":"error","message":"tokens socket-token-1%2fAAAA%2baaaa and socket-token-2\/BBBB+bbbb"})");
  ASSERT_TRUE(waitUntil([&] { return cb.count("error:Error from websocket") == 1; }));
  EXPECT_TRUE(log.contains(R"("tokens <redacted> and <redacted>"})"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("socket-token"), std::string::npos) << line;
}

// A refused token, as the dev service refuses it: an "error" naming the
// token, then a close with the same reason.
class RefusedToken : public RawServer {
 protected:
  // Runs the base setup first, so the server's port is known. The base client is then replaced by
  // one whose token reads and renewals are held.
  void SetUp() override {
    RawServer::SetUp();
    client = std::make_unique<VoiceNoteWebsocketController>(&cb, withRenewal(envFor(server.serverPort()), renewal));
    client->sessionId = kSid;
  }
  // A connect that the service refuses for its token; what its waiter heard.
  std::vector<bool> refusedConnect() {
    std::vector<bool> results;
    const size_t before = peers.size();
    startDetached(client->connectWebsocket([&results](bool ok) { results.push_back(ok); }));
    EXPECT_TRUE(waitUntil([&] { return peers.size() > before && peers.back()->state() == QAbstractSocket::ConnectedState; }));
    if (peers.size() == before) return results;
    peers.back()->sendTextMessage(R"({"type":"error","message":"invalid or expired token"})");
    peers.back()->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("invalid or expired token"));
    EXPECT_TRUE(waitUntil([&] { return !results.empty(); }));
    return results;
  }
  std::string tokenOf(const QUrl& url) const {
    return QUrlQuery(url).queryItemValue("token", QUrl::FullyDecoded).toStdString();
  }
  std::shared_ptr<HeldRenewal> renewal = std::make_shared<HeldRenewal>();
};

TEST_F(RefusedToken, ItIsRenewedOnceAndTheSocketComesBackWithTheNewToken) {
  // A normal session first, so the refusal comes on a later socket of a session that was once
  // taken.
  connectAndGreet();
  peers.back()->close();
  ASSERT_TRUE(waitUntil([&] { return cb.count("disconnected") == 1; }));

  // Refused: no connection (the waiter hears false), and one renewal,
  // though both the message and the close named the token.
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  // Only one renewal, though both the message and the close named the token.
  ASSERT_EQ(renewal->asked, std::vector<std::string>{"token-1"});
  EXPECT_EQ(cb.count("connected"), 1u);
  EXPECT_TRUE(log.contains("The service refused the live socket's access token - renewing it"));

  // The owner tries again while the renewal waits: nothing opens with the
  // refused token.
  std::vector<bool> results;
  // A connect while the renewal is pending waits. No third socket may open with the refused token.
  startDetached(client->connectWebsocket([&](bool ok) { results.push_back(ok); }));
  EXPECT_FALSE(waitUntil([&] { return peers.size() > 2; }, 300));

  // Set before answering, so the waiting connect reads token-2.
  renewal->current = "token-2";
  renewal->answer(TokenRenewal::renewed);
  // Three sockets: the greeted one, the refused one and the one opened by the waiting connect.
  ASSERT_TRUE(waitUntil([&] { return peers.size() == 3 && peers.back()->state() == QAbstractSocket::ConnectedState; }));
  EXPECT_EQ(tokenOf(urls.back()), "token-2");
  peers.back()->sendTextMessage(R"({"type":"session_resumed","session_id":")" + QString::fromStdString(kSid) + R"("})");
  ASSERT_TRUE(waitUntil([&] { return client->isWebsocketConnected(); }));
  // The waiting connect's own waiter hears true once the new socket is greeted.
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_TRUE(log.contains("Live socket accepted with the renewed access token"));
  // The renewal opened no socket of its own besides the waiting connect's.
  EXPECT_FALSE(waitUntil([&] { return peers.size() > 3; }, 300));
  EXPECT_EQ(renewal->asked.size(), 1u);
}

TEST_F(RefusedToken, ARefusedRenewalEndsTheSocketsUntilAnotherTokenIsStored) {
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  ASSERT_EQ(renewal->asked.size(), 1u);
  // A refused renewal means the session has expired. That is logged once, and the token is marked
  // as used up.
  renewal->answer(TokenRenewal::refused);
  ASSERT_TRUE(waitUntil([&] { return log.contains("the session has expired"); }));

  // The same token is neither offered again nor renewed again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<bool> results;
    // Each connect ends at once with false, so test::run returns with the result already given and
    // no socket opened.
    test::run(client->connectWebsocket([&](bool ok) { results.push_back(ok); }));
    EXPECT_EQ(results, std::vector<bool>{false});
  }
  EXPECT_FALSE(waitUntil([&] { return peers.size() > 1; }, 300));
  EXPECT_EQ(renewal->asked.size(), 1u);
  ASSERT_FALSE(cb.errorKinds.empty());
  // The reported kind names the token refusal, so the owner can tell it from network faults.
  EXPECT_EQ(cb.errorKinds.back(), "access token refused");
  EXPECT_EQ(log.count("the session has expired"), 1u);

  // Signed in again: the new token opens a socket, and a refusal of it is
  // renewed again.
  renewal->current = "token-3";
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  EXPECT_EQ(tokenOf(urls.back()), "token-3");
  EXPECT_EQ(renewal->asked, (std::vector<std::string>{"token-1", "token-3"}));
  // A renewal that got no answer is tried again at the next refusal.
  renewal->answer(TokenRenewal::failed);
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  EXPECT_EQ(renewal->asked, (std::vector<std::string>{"token-1", "token-3", "token-3"}));
}

// The service refuses the renewed token too while the refresh works: no
// renewal follows, for this client or another of the app's, until the
// service takes a socket again; the renewal opens no socket by itself, so
// the owner's attempts set the pace. A token stored by a new sign-in is
// renewed again.
TEST_F(RefusedToken, ARenewedTokenRefusedAgainRenewsNothingUntilTheServiceTakesASocket) {
  LiveSocketEnvironment env = withRenewal(envFor(server.serverPort()), renewal);
  // One LiveSocketRenewals shared by every client built from this environment. Through it, one
  // client's gate holds for the others too.
  env.renewals = std::make_shared<LiveSocketRenewals>();
  client = std::make_unique<VoiceNoteWebsocketController>(&cb, env);
  client->sessionId = kSid;
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  renewal->current = "token-2";
  renewal->answer(TokenRenewal::renewed);
  ASSERT_TRUE(waitUntil([&] { return log.contains("Access token renewed"); }));
  // Even after a renewal, no socket opens without an owner's connect.
  EXPECT_FALSE(waitUntil([&] { return peers.size() > 1; }, 300)) << "no socket of its own";

  // Every attempt of the owner is refused; each opens one socket, none
  // renews, and the console says it once.
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  EXPECT_EQ(tokenOf(urls.back()), "token-2");
  EXPECT_EQ(peers.size(), 4u);
  // token-2 is never sent to a renewal while no socket has been taken since it was renewed.
  EXPECT_EQ(renewal->asked, std::vector<std::string>{"token-1"});
  EXPECT_EQ(log.count("refuses the live socket even with a renewed access token"), 1u);
  EXPECT_EQ(log.count("connected successfully"), 0u) << "opened, never taken";

  // Another of the app's sockets refused the same token renews nothing
  // either.
  RecordingCallback otherCb;
  // Another client on the same shared renewals. Its refusal by the 4401 code alone renews nothing
  // either.
  VoiceNoteWebsocketController other(&otherCb, env);
  other.sessionId = kSid;
  std::vector<bool> results;
  startDetached(other.connectWebsocket([&results](bool ok) { results.push_back(ok); }));
  ASSERT_TRUE(waitUntil([&] { return peers.size() == 5 && peers.back()->state() == QAbstractSocket::ConnectedState; }));
  peers.back()->close(QWebSocketProtocol::CloseCode(4401), QString());
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(renewal->asked.size(), 1u);

  // The service takes a socket: its next refusal is renewed once more.
  connectAndGreet();
  EXPECT_EQ(log.count("WebSocket connected successfully"), 1u);
  peers.back()->close();
  ASSERT_TRUE(waitUntil([&] { return client->wssState == VoiceWssStates::DISCONNECTED; }));
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  // token-2 is renewed now, since the service took a socket with it.
  EXPECT_EQ(renewal->asked, (std::vector<std::string>{"token-1", "token-2"}));
  renewal->current = "token-3";
  renewal->answer(TokenRenewal::renewed);
  ASSERT_TRUE(waitUntil([&] { return log.count("Access token renewed") == 2; }));
  // token-3 is refused right after its renewal, with no socket taken in between, so no renewal
  // follows.
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  EXPECT_EQ(renewal->asked.size(), 2u);

  // A new sign-in stores another token: its refusal is renewed.
  renewal->current = "token-signed-in";
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  EXPECT_EQ(renewal->asked.back(), "token-signed-in");
  // Answers the pending renewal, so none is left suspended when the test ends.
  renewal->answer(TokenRenewal::failed);
}

// Two of the app's sockets: the recorder's token 1 is refused, renewed to
// token 2 and taken; the pending uploads' socket, opened with token 1 before
// that, is refused late. Its renewal finds token 2 stored already: that is
// no renewal's token, so a later refusal of token 2 is renewed.
TEST_F(RefusedToken, ALateRefusalOfAReplacedTokenLeavesTheStoredOneRenewable) {
  LiveSocketEnvironment env = withRenewal(envFor(server.serverPort()), renewal);
  env.renewals = std::make_shared<LiveSocketRenewals>();
  RecordingCallback otherCb;
  VoiceNoteWebsocketController other(&otherCb, env);
  other.sessionId = "65f0c0ffee0000000000beef";
  std::vector<bool> otherResults;
  // The other client opens with token-1 first. That socket is left open and refused only later.
  startDetached(other.connectWebsocket([&otherResults](bool ok) { otherResults.push_back(ok); }));
  ASSERT_TRUE(waitUntil([&] { return peers.size() == 1 && peers.back()->state() == QAbstractSocket::ConnectedState; }));
  QWebSocket* late = peers.back();

  client = std::make_unique<VoiceNoteWebsocketController>(&cb, env);
  client->sessionId = kSid;
  // Meanwhile the main client's token-1 is refused, renewed to token-2 and taken.
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  renewal->current = "token-2";
  renewal->answer(TokenRenewal::renewed);
  connectAndGreet();
  EXPECT_EQ(tokenOf(urls.back()), "token-2");

  late->sendTextMessage(R"({"type":"error","message":"invalid or expired token"})");
  late->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("invalid or expired token"));
  ASSERT_TRUE(waitUntil([&] { return !otherResults.empty(); }));
  // Both refusals ask to renew token-1. The answer handle now belongs to the late one's renewal.
  ASSERT_EQ(renewal->asked, (std::vector<std::string>{"token-1", "token-1"}));
  // alreadyStored: token-2 was stored by a renewal before this one, so the late refusal renews
  // nothing.
  renewal->answer(TokenRenewal::alreadyStored);
  testing::drainEvents();
  EXPECT_EQ(log.count("Access token renewed"), 1u) << "the late refusal renewed nothing";

  // The service refuses token 2 in earnest: it is renewed.
  peers.back()->close();
  ASSERT_TRUE(waitUntil([&] { return client->wssState == VoiceWssStates::DISCONNECTED; }));
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  EXPECT_EQ(renewal->asked, (std::vector<std::string>{"token-1", "token-1", "token-2"}));
  renewal->answer(TokenRenewal::failed);
}

// The client goes while its renewal reads the token it brought: the connect
// that waited for the renewal ends with it instead of waiting for ever.
TEST_F(RefusedToken, AConnectWaitingOnARenewalEndsWhenTheClientGoesDuringTheTokenRead) {
  EXPECT_EQ(refusedConnect(), std::vector<bool>{false});
  // The shared pointer lives inside the connect's callback. The weak pointer expires once that
  // callback is destroyed, which shows whether the connect's coroutine is still alive.
  auto waiterAlive = std::make_shared<int>(0);
  std::weak_ptr<int> waiter = waiterAlive;
  startDetached(client->connectWebsocket([held = std::move(waiterAlive)](bool) {}));
  testing::drainEvents();
  ASSERT_FALSE(waiter.expired()) << "the connect waits for the renewal";
  // The renewal's read of the token now suspends until readToken is called.
  renewal->holdReads = true;
  renewal->current = "token-2";
  renewal->answer(TokenRenewal::renewed);
  ASSERT_TRUE(waitUntil([&] { return bool(renewal->readToken); }));
  // The client goes while its renewal is reading the token.
  client.reset();
  testing::drainEvents();
  EXPECT_TRUE(waiter.expired()) << "the waiting connect ended with its client";
  EXPECT_EQ(peers.size(), 1u) << "and opened nothing";
  // Completes the read after the client is gone. It must not open a socket or reach the destroyed
  // client.
  renewal->readToken("token-2");
  testing::drainEvents();
}

TEST_F(RefusedToken, AClosesWordsOrCodeRefuseItOtherRefusalsDoNot) {
  struct Case {
    const char* what;
    QWebSocketProtocol::CloseCode code;
    QString reason;
    bool renewed;
  } cases[] = {
      {"a reason naming the token", QWebSocketProtocol::CloseCodePolicyViolated, "Token expired", true},
      {"the unauthorized code", QWebSocketProtocol::CloseCode(4401), "", true},
      {"a refused resume", QWebSocketProtocol::CloseCodePolicyViolated, "resume refused", false},
      {"going away", QWebSocketProtocol::CloseCodeGoingAway, "dropped", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh renewal state and client for each case, so asked counts only this case's refusal.
    renewal = std::make_shared<HeldRenewal>();
    client = std::make_unique<VoiceNoteWebsocketController>(&cb, withRenewal(envFor(server.serverPort()), renewal));
    client->sessionId = kSid;
    std::vector<bool> results;
    const size_t before = peers.size();
    startDetached(client->connectWebsocket([&](bool ok) { results.push_back(ok); }));
    ASSERT_TRUE(waitUntil([&] { return peers.size() > before && peers.back()->state() == QAbstractSocket::ConnectedState; }));
    peers.back()->close(c.code, c.reason);
    ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
    EXPECT_EQ(renewal->asked.size(), c.renewed ? 1u : 0u);
    // Answers any pending renewal before the next case replaces the state.
    if (renewal->answer) renewal->answer(TokenRenewal::failed);
  }
}

// The dev service's live websocket, served in-process over loopback.
class DevService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dev service keeps its data in the temporary folder. Its routes are served by the
    // QHttpServer, and listen on port 0 returns the chosen port, or 0 on failure.
    service = std::make_unique<dev::AudioStreamService>(dataDir.path());
    dev::registerAudioStreamRoutes(http, *service);
    port = http.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port, 0);
  }
  QTemporaryDir dataDir;
  test::TempPrefs prefs;
  QHttpServer http;
  std::unique_ptr<dev::AudioStreamService> service;
  quint16 port = 0;
};

TEST_F(DevService, DroppedMidStreamTheClientReconnectsResumesAndEnds) {
  service->faults.dropAfterMessages = 6;  // the 6th frame kills the socket
  RecordingCallback cb;
  VoiceNoteWebsocketController client(&cb, envFor(port));
  client.sessionId = kSid;
  // The sender decides what to send through the connection check, and sends each frame with
  // sendAudioData under kSid.
  LiveFrameSender sender([&] { return client.isWebsocketConnected(); }, 1,
                         [&](const std::string& id, const std::string& b64) { client.sendAudioData(id, b64); }, kSid);
  std::vector<bool> reconnects;
  std::set<std::string> acked;
  // Only ids that the sender accepts as acknowledgements are counted as acked.
  cb.onAck = [&](const std::string& id) {
    if (sender.onAck(id)) acked.insert(id);
  };
  // Reconnects from the disconnect callback, the path an owner takes. The sender is told first, so
  // the frame in flight is given up.
  cb.afterDisconnect = [&] {
    sender.onDisconnected();
    startDetached(client.reconnectWss([&](bool ok) { reconnects.push_back(ok); }));
  };

  startDetached(client.connectWebsocket());
  ASSERT_TRUE(waitUntil([&] { return client.isWebsocketConnected(); }));
  // Twelve frames of 2400 bytes, each filled with its own index. That first byte lets the WAV
  // check read back the order.
  for (int i = 0; i < 12; ++i) {
    const size_t drops = cb.count("disconnected");
    sender.addAudio(QByteArray(2400, static_cast<char>(i)));
    // Waits for the frame's acknowledgement or for the drop, then for the socket to be up again
    // before the next frame.
    ASSERT_TRUE(waitUntil([&] { return sender.inFlightCount() == 0 || cb.count("disconnected") > drops; })) << i;
    ASSERT_TRUE(waitUntil([&] { return client.isWebsocketConnected(); })) << i;
  }
  EXPECT_EQ(cb.count("connected"), 2u);
  // The dropped socket reports a single "disconnected", even if a socket error came with the
  // close.
  EXPECT_EQ(cb.count("disconnected"), 1u) << "one disconnect path, even after a socket error";
  EXPECT_EQ(reconnects, std::vector<bool>{true});
  // Two connects: the first creates the session, and the reconnect resumes it by kSid.
  ASSERT_EQ(service->connectQueries().size(), 2u);
  EXPECT_EQ(service->connectQueries()[0].at("type"), "create");
  EXPECT_EQ(service->connectQueries()[1].count("type"), 0u) << "the reconnect resumes the session";
  EXPECT_EQ(service->connectQueries()[1].at("session_id"), kSid);

  EXPECT_TRUE(test::run(client.sendEndReq("Dropped once")));
  ASSERT_TRUE(waitUntil([&] { return cb.count("ended") == 1; }));

  // The frame that died with the first socket holds the mark below it.
  EXPECT_EQ(acked.size(), 11u);
  // The lost frame leaves a gap, and ackedThrough stays below where the gap starts.
  ASSERT_TRUE(sender.gapFromMs());
  EXPECT_LT(sender.ackedThrough(), *sender.gapFromMs());

  const auto* session = service->session(kSid);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->ended);
  EXPECT_EQ(session->connections, 2);
  EXPECT_EQ(session->audio.size(), acked.size());
  QFile wav(service->wavPath(kSid));
  ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
  const QByteArray bytes = wav.readAll();
  EXPECT_EQ(bytes.left(4), "RIFF");
  // A 44-byte WAV header, then 11 × 2400 bytes of audio.
  ASSERT_EQ(bytes.size(), 44 + static_cast<qsizetype>(acked.size()) * 2400);
  // Frames land in stamp order; frame 5 (the 6th) never arrived.
  std::vector<int> order;
  // The first byte of each stored frame is its fill index, in the order the frames land.
  for (size_t i = 0; i < acked.size(); ++i) order.push_back(static_cast<unsigned char>(bytes[44 + i * 2400]));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}));
}

// Qt's own warnings while alive (a socket read after it was closed, say),
// passed on to the handler that was there before.
class QtWarnings {
 public:
  // Installs the handler and keeps the previous one. The handler is a plain function pointer, so
  // it reaches this object through the static current_.
  QtWarnings() : previous_(qInstallMessageHandler(&QtWarnings::note)) { current_ = this; }
  ~QtWarnings() {
    qInstallMessageHandler(previous_);
    current_ = nullptr;
  }
  std::vector<std::string> seen;

 private:
  // Only warnings are recorded, but every message is passed on to the previous handler.
  static void note(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (current_ && type == QtWarningMsg) current_->seen.push_back(message.toStdString());
    if (current_ && current_->previous_) current_->previous_(type, context, message);
  }
  QtMessageHandler previous_;
  static inline QtWarnings* current_ = nullptr;
};

TEST_F(DevService, ARefusedUpgradeReportsItsReasonCutAndTheSameKindWhateverTheReasonSays) {
  service->faults.refuseUpgrade = 403;
  // A reason far longer than any report allows. The test expects attempt N's report to read
  // "Refused request N: xxx…", cut.
  service->faults.refuseUpgradeReason = "Refused request #: " + std::string(6000, 'x');
  RecordingCallback cb;
  VoiceNoteWebsocketController client(&cb, envFor(port));
  client.sessionId = kSid;
  LogCapture log;
  // Built after the LogCapture, so it is destroyed first and restores the handler that was there
  // before it.
  QtWarnings warnings;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::vector<bool> results;
    test::run(client.connectWebsocket([&](bool ok) { results.push_back(ok); }));
    ASSERT_TRUE(waitUntil([&] { return !results.empty(); })) << attempt;
    EXPECT_EQ(results, std::vector<bool>{false});
  }
  std::vector<std::string> errors;
  for (const auto& e : cb.events)
    if (e.rfind("error:", 0) == 0) errors.push_back(e);
  ASSERT_EQ(errors.size(), 3u);
  ASSERT_EQ(cb.errorKinds.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The reason says which request it was: the report quotes it, cut.
    EXPECT_NE(errors[i].find("Refused request " + std::to_string(i + 1) + ": xxx"), std::string::npos) << errors[i];
    // The report stays within 400 characters, yet states the reason's whole length in bytes.
    EXPECT_LE(errors[i].size(), 400u);
    EXPECT_NE(errors[i].find(" bytes)"), std::string::npos) << "with the whole length it had";
    EXPECT_EQ(cb.errorKinds[i], cb.errorKinds[0]) << "one kind of fault, whatever the reason says";
  }
  // The kind depends on the fault and not on the text, so all three attempts share one kind.
  EXPECT_EQ(cb.errorKinds[0], "socket ConnectionRefusedError");
  EXPECT_EQ(cb.count("connected"), 0u);
  // A refused upgrade never reaches the service's session handling.
  EXPECT_TRUE(service->connectQueries().empty()) << "no refused upgrade became a session";
  testing::drainEvents();
  EXPECT_TRUE(warnings.seen.empty()) << "the service's refusals warn of nothing: " << warnings.seen.front();
  // The client's own line of the attempt is counted by that kind too.
  EXPECT_EQ(log.count("WebSocket failed "), 1u);
  for (const auto& line : log.lines()) EXPECT_LE(line.size(), 600u) << line;

  // Let in again: the next connect opens the session.
  service->faults.refuseUpgrade = 0;
  startDetached(client.connectWebsocket());
  ASSERT_TRUE(waitUntil([&] { return client.isWebsocketConnected(); }));
  // The counted repeats are said when the service next answers, which makes a second line.
  EXPECT_EQ(log.count("WebSocket failed "), 2u) << "what was counted is said when the service answers";

  // The setting takes a status of a refusal and a reason that fits a status line.
  auto merged = [&](const char* body) { return !service->faults.merge(nlohmann::json::parse(body)); };
  EXPECT_TRUE(merged(R"({"refuseUpgrade":503,"refuseUpgradeReason":"Busy #"})"));
  EXPECT_FALSE(merged(R"({"refuseUpgrade":200})"));
  EXPECT_FALSE(merged(R"({"refuseUpgrade":"403"})"));
  EXPECT_FALSE(merged(R"({"refuseUpgradeReason":"two\r\nlines"})"));
  EXPECT_EQ(service->faults.refuseUpgrade, 503);
  EXPECT_EQ(service->faults.refuseUpgradeReason, "Busy #");
}

// The service refuses the upgrade itself with 401: the token is renewed, and
// the next connect opens with the new one.
TEST_F(DevService, AnUpgradeRefusedWith401RenewsTheToken) {
  service->faults.refuseUpgrade = 401;
  service->faults.refuseUpgradeReason = "Unauthorized";
  RecordingCallback cb;
  auto renewal = std::make_shared<HeldRenewal>();
  VoiceNoteWebsocketController client(&cb, withRenewal(envFor(port), renewal));
  client.sessionId = kSid;
  std::vector<bool> results;
  test::run(client.connectWebsocket([&](bool ok) { results.push_back(ok); }));
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  // A 401 on the upgrade renews the token it was refused with.
  ASSERT_EQ(renewal->asked, std::vector<std::string>{"token-1"});
  service->faults.refuseUpgrade = 0;
  // After the renewal, the next connect reads kToken.
  renewal->current = kToken;
  renewal->answer(TokenRenewal::renewed);
  // The renewal opens nothing by itself: the owner's next attempt does.
  EXPECT_FALSE(waitUntil([&] { return !service->connectQueries().empty(); }, 300));
  test::run(client.connectWebsocket());
  ASSERT_TRUE(waitUntil([&] { return client.isWebsocketConnected(); }));
  ASSERT_EQ(service->connectQueries().size(), 1u);
  EXPECT_EQ(renewal->asked.size(), 1u);

  // Other refused upgrades renew nothing.
  service->faults.refuseUpgrade = 403;
  service->faults.refuseUpgradeReason = "Forbidden";
  // A second client on the same held renewal. Its 403 refusal asks for no renewal.
  VoiceNoteWebsocketController other(&cb, withRenewal(envFor(port), renewal));
  results.clear();
  test::run(other.connectWebsocket([&](bool ok) { results.push_back(ok); }));
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(renewal->asked.size(), 1u);
}

TEST_F(DevService, AServiceThatFallsBehindAnswersEachMessageInTurn) {
  // Its delays run on virtual time, as the client's do.
  FakeClock clock;
  setAppClock(&clock);
  std::vector<std::unique_ptr<ClockTimer>> timers;
  // Resets setLater and the app clock when the scope ends, even if an assertion returns early.
  struct Restore {
    dev::AudioStreamService* service;
    ~Restore() {
      service->setLater({});
      setAppClock(nullptr);
    }
  } restore{service.get()};
  service->setLater([&](int ms, std::function<void()> fn) {
    timers.push_back(clock.createTimer());
    timers.back()->start(ms, false, std::move(fn));
  });
  // Each answer waits 400 ms after the answer before it, not after its own frame.
  service->faults.ackDelayInTurnMs = 400;
  RecordingCallback cb;
  VoiceNoteWebsocketController client(&cb, envFor(port));
  client.sessionId = kSid;
  startDetached(client.connectWebsocket());
  ASSERT_TRUE(waitUntil([&] { return client.isWebsocketConnected(); }));

  // Ten frames 50 ms apart, then END: each answer waits for the one before.
  for (int i = 1; i <= 10; ++i) {
    // Chunk ids kSid_3, kSid_5, up to kSid_21: distinct and rising.
    client.sendAudioData(kSid + "_" + std::to_string(2 * i + 1), "AAAA");
    ASSERT_TRUE(waitUntil([&] { return service->session(kSid)->audio.size() == static_cast<size_t>(i); }));
    // Ten steps of 50 ms put the clock 500 ms past the first frame. The first answer, due at 400
    // ms, is in; the second is due at 800 ms.
    clock.advance(50);
  }
  ASSERT_TRUE(test::run(client.sendEndReq("Behind")));
  ASSERT_TRUE(waitUntil([&] { return service->session(kSid) && service->session(kSid)->ended; }));
  auto acks = [&] {
    // Runs the event loop inside the count, so answers already due are delivered before counting.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return std::count_if(cb.events.begin(), cb.events.end(),
                         [](const std::string& e) { return e.rfind("chunk_received:", 0) == 0; });
  };
  // 500 ms after the first frame only its answer came; one more per 400 ms.
  EXPECT_EQ(acks(), 1);
  for (int i = 2; i <= 10; ++i) {
    // Each 400 ms step brings one more answer. The tenth is due at 4000 ms and arrives once the
    // clock reaches 4100 ms.
    clock.advance(400);
    ASSERT_TRUE(waitUntil([&] { return acks() == i; })) << i;
  }
  // The END's answer is due 400 ms after the tenth, at 4400 ms, and the clock is still at 4100 ms.
  EXPECT_EQ(cb.count("ended"), 0u) << "the END answer waits its turn behind the acknowledgements";
  clock.advance(400);
  ASSERT_TRUE(waitUntil([&] { return cb.count("ended") == 1; }));
  EXPECT_EQ(acks(), 10);
}

TEST_F(DevService, ForcedReconnectPausesOnlyToCloseAnOpenSocket) {
  FakeClock clock;
  setAppClock(&clock);
  struct Restore {
    ~Restore() { setAppClock(nullptr); }
  } restore;
  struct Case {
    const char* name;
    bool serverDropsFirst;
    // Whether forceReconnect finishes without the clock moving: only when the socket is already
    // down.
    bool opensWithoutTheClock;
  };
  for (const Case& c : {Case{"socket already dropped by the server", true, true},
                        Case{"socket still open", false, false}}) {
    SCOPED_TRACE(c.name);
    RecordingCallback cb;
    VoiceNoteWebsocketController client(&cb, envFor(port));
    client.sessionId = kSid;
    startDetached(client.connectWebsocket());
    ASSERT_TRUE(waitUntil([&] { return client.isWebsocketConnected(); }));
    if (c.serverDropsFirst) {
      // The server drops the socket, so the client is already disconnected when the reconnect is
      // forced.
      service->dropAllConnections();
      ASSERT_TRUE(waitUntil([&] { return cb.count("disconnected") == 1; }));
    }
    std::optional<bool> result;
    startDetached(client.forceReconnect([&](bool ok) {
      // Keeps only the first result given.
      if (!result) result = ok;
    }));
    // Up to 1500 ms of real time. With an open socket, the pause runs on the fake clock, so
    // nothing finishes until it is advanced.
    EXPECT_EQ(waitUntil([&] { return result.has_value(); }, 1500), c.opensWithoutTheClock);
    // Releases the pause. In the dropped case the reconnect is already done, and this only moves
    // the clock.
    clock.advance(VoiceNoteWebsocketController::kForceReconnectPauseMs);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
  }
}

TEST_F(DevService, InjectedFaults) {
  RecordingCallback cb;
  auto connectClient = [&](VoiceNoteWebsocketController& c) {
    std::optional<bool> result;
    // Keeps only the first result, so the wait ends on it.
    startDetached(c.connectWebsocket([&](bool ok) { if (!result) result = ok; }));
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
  };

  // Duplicated acknowledgements, an injected "error", and encoded query values.
  service->faults.duplicateAcks = true;
  // The injected error reaches the callback as a server error, and the client still acknowledges
  // audio afterwards.
  service->faults.sendError = true;
  VoiceNoteWebsocketController client(&cb, envFor(port));
  client.sessionId = kSid;
  client.calendarMeetingId = "evt 1&x=y";
  client.channels = 2;
  connectClient(client);
  ASSERT_TRUE(waitUntil([&] { return cb.count("error:Error from websocket") == 1; }));
  client.sendAudioData(kSid + "_5", "AAAA");
  // With duplicated acknowledgements, the same chunk id is reported twice.
  ASSERT_TRUE(waitUntil([&] { return cb.count("chunk_received:" + kSid + "_5") == 2; }));
  // The service decodes the query, so the original calendar id and channel count come back
  // unchanged.
  EXPECT_EQ(service->connectQueries().back().at("calendar_meeting_id"), "evt 1&x=y");
  EXPECT_EQ(service->connectQueries().back().at("channels"), "2");
  EXPECT_EQ(service->session(kSid)->channels, 2);

  // A refused resume reaches the callback as a server error.
  service->faults.refuseResume = true;
  RecordingCallback cb2;
  VoiceNoteWebsocketController resumer(&cb2, envFor(port));
  resumer.sessionId = kSid;
  // sessionCreated true makes this connect a resume, which the service refuses with an error. No
  // "connected" is reported.
  resumer.sessionCreated = true;
  connectClient(resumer);
  ASSERT_TRUE(waitUntil([&] { return cb2.count("error:Error from websocket") == 1; }));
  EXPECT_EQ(cb2.count("connected"), 0u);

  // The control endpoint takes the same settings and refuses unknown ones.
  QNetworkAccessManager nam;
  // Posts a JSON body to the faults endpoint and returns the HTTP status.
  auto post = [&](const QByteArray& body) {
    QNetworkRequest req(QUrl(QString("http://127.0.0.1:%1/dev/audio-stream/faults").arg(port)));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    auto* reply = nam.post(req, body);
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
  };
  // Known settings with valid values are accepted and applied at once.
  EXPECT_EQ(post(R"({"withholdAcks":true,"ackDelayMs":25,"ackDelayInTurnMs":400})"), 200);
  EXPECT_TRUE(service->faults.withholdAcks);
  EXPECT_EQ(service->faults.ackDelayMs, 25);
  EXPECT_EQ(service->faults.ackDelayInTurnMs, 400);
  // A wrong type, an unknown key and a negative delay each get status 400.
  EXPECT_EQ(post(R"({"ackDelayInTurnMs":"slow"})"), 400);
  EXPECT_EQ(post(R"({"bogus":1})"), 400);
  EXPECT_EQ(post(R"({"ackDelayMs":-1})"), 400);
}

}  // namespace
}  // namespace norvo
