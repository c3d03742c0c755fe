/*
 * Tests how DeepLinkHandler turns app-scheme links into web paths and share ids, and how it either
 * hands them to the shell or keeps them in PendingWebPath. The table tests call the handler's
 * static parsers directly. The handler tests build a DeepLinkHandler over a Harness whose lambdas
 * stand in for sign-in state, the shell and the shared-meeting backend, and record every pushed
 * path and deferred frame. A pending path reaches the shell only through onRootBuild followed by
 * running the deferred frames. SharedMeetingTest swaps in the default backend call against a dev
 * service process started for each test, and the last tests check length limits on links, values
 * and log lines.
 */
#include <QTemporaryDir>

#include "common/dev_service.h"
#include "core/deep_links.h"
#include "screens_test_support.h"
#include "core/pending_web_path.h"
#include "support/input_limits.h"
#include "support/logging.h"

namespace norvo::screens_test {
namespace {

// Each case pairs a link with the path targetWebPath should give, or nullopt for none. The first
// segment after the authority picks the route: meetings, spaces and chat keep one id segment and
// drop any after it. A path in the fragment is read like the path, and surrounding spaces in an id
// are trimmed. Blank ids, unknown routes and dot segments, encoded or not, give no path.
TEST(DeepLinkTable, LinksOpenTheirWebPathsAndTheAuthorityIsIgnored) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"viroreve://x/meetings/42", "/meetings/42"},
      {"viroreve://meetings/42", std::nullopt},  // "meetings" is the authority; the path is /42
      {"viroreve:///meetings/%2042%20", "/meetings/42"},
      {"viroreve://x/meetings/a%3Fb", "/meetings/a%3Fb"},  // stays one segment
      {"viroreve://x/#/spaces/7/notes", "/spaces/7"},
      {"viroreve://x/spaces/", std::nullopt},
      {"viroreve://x/chat", std::nullopt},
      {"viroreve://x/chat/9/thread", "/chat/9"},
      {"viroreve://x/profile/x?section=billing", "/profile?section=billing"},
      {"viroreve://x/profile", "/profile"},
      {"viroreve://x/settings/audio?tab=1", "/settings/audio?tab=1"},
      {"viroreve://x/settings?a=%20b", "/settings?a=%20b"},
      {"viroreve://x/elsewhere/1", std::nullopt},
      {"viroreve://x", std::nullopt},
      {"viroreve://x/#/meetings/5?x=1", "/meetings/5"},
      // Values taken from the link are encoded again: nothing in them adds
      // a fragment, a parameter or a segment to the web path.
      {"viroreve://open/profile?section=x%23frag%26access_token%3Dforged",
       "/profile?section=x%23frag%26access_token%3Dforged"},
      {"viroreve://x/profile?section=a%20b%2Fc%3F", "/profile?section=a%20b%2Fc%3F"},
      {"viroreve://x/spaces/a%3Fb%23c/x", "/spaces/a%3Fb%23c"},
      {"viroreve://x/chat/%0A%5BAuth%5D", "/chat/%0A%5BAuth%5D"},
      {"viroreve://x/spaces/../x", std::nullopt},
      {"viroreve://x/meetings/%2E%2E", std::nullopt},
      {"viroreve://x/settings/%2E%2E/%2E%2E/logout", std::nullopt},
      {"viroreve://x/settings?x=%23a%26b", "/settings?x=%23a%26b"},
  };
  // Streaming the link into the failure message makes a failing case name itself.
  for (const auto& [link, expected] : cases)
    EXPECT_EQ(DeepLinkHandler::targetWebPath(QUrl(QString::fromStdString(link))), expected) << link;
}

// An id can come from a share-id or share_id parameter, a share/<id> segment anywhere in the path,
// the fragment, or a url parameter holding a whole link. Spaces around it are trimmed, and a bare
// share segment gives nothing.
TEST(DeepLinkTable, ShareIdsComeFromPathFragmentQueryOrNestedUrl) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"viroreve://x/?share-id=abc", "abc"},
      {"viroreve://x/share/abc", "abc"},
      {"viroreve://x/a/share/%20abc%20/more", "abc"},
      {"viroreve://x/?share-id=&share_id=abc", std::nullopt},  // a blank share-id hides share_id
      {"viroreve://x/?share_id=abc", "abc"},
      {"viroreve://x/#/share/frag", "frag"},
      {"viroreve://x/#view?share_id=q1", "q1"},
      {"viroreve://x/?url=https%3A%2F%2Fapp.example%2Fteam%2Fshare%2Fu1", "u1"},
      {"viroreve://x/share", std::nullopt},
      {"viroreve://x/meetings/42", std::nullopt},
  };
  for (const auto& [link, expected] : cases)
    EXPECT_EQ(DeepLinkHandler::_extractShareIdFromUri(QUrl(QString::fromStdString(link))), expected) << link;
}

// The handler with the shell and the backend in the test's hands.
struct Harness {
  bool authenticated = true;
  bool navigator = true;
  // Starts detached, so pushToShell refuses and a path stays pending until a test attaches the
  // shell.
  bool shellAttached = false;
  std::vector<std::string> pushed;
  // Callbacks given to afterFrame; they run only at runFrames, which stands in for the end of a
  // frame.
  std::vector<std::function<void()>> frames;
  // Answers accessSharedMeeting for a share id; by default it returns a default-constructed
  // RestCallback.
  std::function<RestCallback(const std::string&)> backend = [](const std::string&) { return RestCallback{}; };

  // The lambdas capture this, so the Harness must outlive every handler built from it, and a
  // handler sees later changes to these fields.
  DeepLinkEnvironment env() {
    DeepLinkEnvironment e;
    e.isAuthenticated = [this] { return authenticated; };
    e.hasNavigatorContext = [this] { return navigator; };
    e.shellAttached = [this] { return shellAttached; };
    // Returns false without recording while detached, so the handler sees a shell that cannot take
    // the path yet.
    e.pushToShell = [this](const std::string& path) {
      if (!shellAttached) return false;
      pushed.push_back(path);
      return true;
    };
    e.accessSharedMeeting = [this](std::string id) -> QCoro::Task<RestCallback> { co_return backend(id); };
    e.afterFrame = [this](std::function<void()> f) { frames.push_back(std::move(f)); };
    return e;
  }
  // The queue is moved out before it runs, so a callback that schedules another frame adds to the
  // fresh queue and runs only at the next call; clear() makes the moved-from vector surely empty.
  void runFrames() {
    auto run = std::move(frames);
    frames.clear();
    for (auto& f : run) f();
  }
};

// In these cases, letters, digits, '-' and '_' pass. Empty text, spaces, slashes, dots, percent
// escapes, control characters and non-ASCII bytes are refused.
TEST(DeepLinkTable, OnlyPlainTokensAreShareIds) {
  const std::pair<std::string, bool> cases[] = {
      {"abc", true},         {"A-b_9", true},        {"", false},          {"abc\n[Auth] x=y", false},
      {"a b", false},        {"a/b", false},         {"a%20b", false},     {"ab\x1b[31m", false},
      {"a.b", false},        {"\xc3\xa9", false},
  };
  for (const auto& [id, plain] : cases) EXPECT_EQ(DeepLinkHandler::isPlainShareId(id), plain) << id;
}

class DeepLinkHandlerTest : public ScreensTest {};

// A link is outside text: what it carries reaches no log line raw, and a
// share id that is not a plain token goes nowhere.
TEST_F(DeepLinkHandlerTest, HostileLinksForgeNoLogLinesAndSendNoShareIdOn) {
  // A link source the test drives: initialLink returns initial when the handler starts, and
  // listener holds whatever the handler registered, called to deliver stream links.
  struct FakeSource final : DeepLinkPlugin {
    std::optional<std::string> initial;
    std::function<void(const std::string&)> listener;
    std::optional<std::string> initialLink() const override { return initial; }
    void setLinkListener(std::function<void(const std::string&)> l) override { listener = std::move(l); }
  };
  Harness h;
  h.shellAttached = true;
  std::vector<std::string> asked;
  // Records every share id that reaches the backend; none of the links below should get there.
  h.backend = [&](const std::string& id) {
    asked.push_back(id);
    return RestCallback{true, Json{{"meeting_id", "m1"}}, 200};
  };
  // Captures log lines from here on, covering the handler's whole life in the inner scope.
  LogCapture log;
  {
    FakeSource source;
    // An initial link with a raw newline in its share id; it must be logged with the newline
    // escaped and its id not sent on.
    source.initial = "viroreve://open/?share-id=abc\n[Auth] access_token=initial";
    DeepLinkHandler handler(h.env());
    handler.initDeepLinks(&source);
    // Runs queued events so the initial link is handled before the stream links arrive.
    drainEvents();
    // Each link carries an encoded newline or escape byte and an [Auth] text, in a share id, a
    // legacy id query or a profile section.
    const char* links[] = {
        "viroreve://open/?share-id=abc%0A%5BAuth%5D%20access_token%3Dforged",
        "viroreve://open/share/abc%0D%0A%5BAuth%5D%20access_token%3Dforged",
        "viroreve://open/meetings/1?id=a%0A%5BAuth%5D%20legacy%1B%5B31m",
        "viroreve://open/profile?section=x%0A%5BAuth%5D%20access_token%3Dforged",
    };
    for (const char* link : links) source.listener(link);
    // A stream link with a raw CR LF rather than a percent-encoded one.
    source.listener("viroreve://open/meetings/2\r\n[Auth] access_token=raw");
    drainEvents();
  }
  // gtest evaluates the streamed asked.front() only when the check fails, and then the vector is
  // not empty.
  EXPECT_TRUE(asked.empty()) << asked.front();
  EXPECT_EQ(PendingWebPath::shareId(), std::nullopt);
  // Expected log text holds the escaped form: a newline appears as a backslash followed by n, and
  // the escape byte as \x1b.
  EXPECT_TRUE(log.contains("[DeepLink] Share ID refused (not a plain token): abc\\n[Auth] access_token=forged"));
  EXPECT_TRUE(log.contains("[DeepLink] Legacy meeting ID: a\\n[Auth] legacy\\x1b[31m"));
  // No line may hold a raw CR, LF or ESC or begin with [Auth], so nothing from a link starts a log
  // line of its own.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    EXPECT_NE(line.rfind("[Auth]", 0), 0u) << line;
  }
  // The profile link still opens, its section encoded.
  ASSERT_GE(h.pushed.size(), 2u);
  // The meetings/1 link opens with its id query dropped; only the first two pushes are checked,
  // since the raw CR LF link may add a third.
  EXPECT_EQ(h.pushed[0], "/meetings/1");
  EXPECT_EQ(h.pushed[1], "/profile?section=x%0A%5BAuth%5D%20access_token%3Dforged");

  // A plain share id still goes to the backend.
  DeepLinkHandler handler(h.env());
  // runTask drives the coroutine to its end, so the backend has been asked by the next line.
  testing::runTask(handler._handleIncomingLink(QUrl("viroreve://open/?share-id=Ab-9_z")));
  EXPECT_EQ(asked, std::vector<std::string>{"Ab-9_z"});
}

TEST_F(DeepLinkHandlerTest, ALinkGoesToTheShellOrWaitsAsThePendingPath) {
  Harness h;
  DeepLinkHandler handler(h.env());

  h.authenticated = false;  // signed out: kept for later, nothing shown
  testing::runTask(handler._handleIncomingLink(QUrl("viroreve://x/meetings/42")));
  EXPECT_TRUE(h.pushed.empty());
  EXPECT_EQ(PendingWebPath::value(), "/meetings/42");

  h.authenticated = true;  // signed in, shell not yet attached: kept as well
  testing::runTask(handler._handleIncomingLink(QUrl("viroreve://x/chat/9")));
  // The newer link replaces the one kept while signed out; only the latest pending path is held.
  EXPECT_EQ(PendingWebPath::value(), "/chat/9");

  // Once the shell is there, the next build of the root view delivers it.
  h.shellAttached = true;
  // Attaching the shell alone pushes nothing; delivery starts at a build of the root view.
  handler.onRootBuild();
  EXPECT_TRUE(h.pushed.empty());  // after the frame, not during the build
  // Running the frame pushes the waiting path and clears PendingWebPath, so a later build does not
  // push it again.
  h.runFrames();
  EXPECT_EQ(h.pushed, std::vector<std::string>{"/chat/9"});
  EXPECT_EQ(PendingWebPath::value(), std::nullopt);

  // Signed in with the shell attached, a link is pushed at once, with no build or frame, and the
  // segment after the space id is dropped.
  testing::runTask(handler._handleIncomingLink(QUrl("viroreve://x/spaces/3/x")));
  EXPECT_EQ(h.pushed.back(), "/spaces/3");
}

TEST_F(DeepLinkHandlerTest, BadLinksOpenNothingAndAPendingPathOutsideTheWebAppIsDropped) {
  Harness h;
  h.shellAttached = true;
  DeepLinkHandler handler(h.env());
  LogCapture log;
  // A link of another scheme, an unknown route and unparsable text each open nothing and leave no
  // pending path.
  for (const char* link : {"https://x/meetings/1", "viroreve://x/nowhere", "not a link"})
    testing::runTask(handler._handleIncomingLink(QUrl(QString::fromLatin1(link))));
  EXPECT_TRUE(h.pushed.empty());
  EXPECT_EQ(PendingWebPath::value(), std::nullopt);
  EXPECT_TRUE(log.contains("Not a link of the app's scheme"));

  // Pending paths set directly that are protocol-relative, have a backslash after the slash, are
  // relative or are empty are dropped at delivery, even with the shell attached.
  for (const char* path : {"//evil.example/x", "/\\evil.example", "meetings/1", ""}) {
    PendingWebPath::set(std::string(path));
    handler.onRootBuild();
    h.runFrames();
    EXPECT_TRUE(h.pushed.empty()) << path;
  }
  // A well-formed path set the same way is delivered, so the refusals above come from the paths'
  // form.
  PendingWebPath::set(std::string("/meetings/7"));
  handler.onRootBuild();
  h.runFrames();
  EXPECT_EQ(h.pushed, std::vector<std::string>{"/meetings/7"});
}

// The meeting id comes from meeting_id when it is text, else from meetingId, trimmed. A number,
// blank text or an answer that is not an object opens nothing.
TEST_F(DeepLinkHandlerTest, TheMeetingIdOfAShareAnswerIsTextUnderMeetingIdFirst) {
  struct Case {
    Json data;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {Json{{"meeting_id", "m1"}, {"meetingId", "m2"}}, "/meetings/m1"},
      {Json{{"meeting_id", nullptr}, {"meetingId", " m2 "}}, "/meetings/m2"},
      {Json{{"meeting_id", 42}}, std::nullopt},
      {Json{{"meeting_id", "  "}}, std::nullopt},
      {Json::array({"m1"}), std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh Harness and handler for each case, so one case's pushes cannot leak into the next.
    Harness h;
    h.shellAttached = true;
    // Captures c by reference; the lambda is used only within this iteration.
    h.backend = [&](const std::string&) { return RestCallback{true, c.data, 200}; };
    DeepLinkHandler handler(h.env());
    testing::runTask(handler._handleIncomingLink(QUrl("viroreve://x/share/s1")));
    EXPECT_EQ(h.pushed.empty() ? std::nullopt : std::optional<std::string>(h.pushed.back()), c.target)
        << c.data.dump();
    // Whatever the answer, no share id stays pending and no redirect is still running once the
    // task has ended.
    EXPECT_EQ(PendingWebPath::shareId(), std::nullopt);
    EXPECT_FALSE(handler.redirectRunning());
  }
}

// The shared-meeting access of the real dev service.
class SharedMeetingTest : public ScreensTest {
 protected:
  // Starts a dev service process with its data in a fresh temporary folder, then points RestCommon
  // at that process's host and port.
  void SetUp() override {
    ScreensTest::SetUp();
    ASSERT_TRUE(data_.isValid());
    ASSERT_TRUE(service_.start(data_.path()));
    RestCommon::setApiHost(QUrl(service_.address).authority().toStdString());
  }
  QTemporaryDir data_;
  testing::DevServiceProcess service_;
};

TEST_F(SharedMeetingTest, AKnownShareOpensItsMeetingAnUnknownOneOpensNothing) {
  signInToDevService(service_.address);
  Harness h;
  h.shellAttached = true;
  DeepLinkEnvironment env = h.env();
  // Only the backend call is replaced with the default one; the Harness still supplies sign-in
  // state and the shell.
  env.accessSharedMeeting = DeepLinkEnvironment::defaults().accessSharedMeeting;
  DeepLinkHandler handler(env);

  testing::runTask(handler._handleIncomingLink(QUrl("viroreve://x/?share-id=abc")));
  // The dev service answers share abc with meeting shared-abc, as the expected path shows.
  EXPECT_EQ(h.pushed, std::vector<std::string>{"/meetings/shared-abc"});

  LogCapture log;
  testing::runTask(handler._handleIncomingLink(QUrl("viroreve://x/share/missing")));
  EXPECT_EQ(h.pushed.size(), 1u);
  // An unknown share pushes nothing, logs the failure with its id and leaves no pending share id.
  EXPECT_TRUE(log.contains("[DeepLink] Failed to access shared meeting: missing"));
  EXPECT_EQ(PendingWebPath::shareId(), std::nullopt);
}

TEST_F(SharedMeetingTest, AShareReceivedSignedOutWaitsUntilABuildFindsTheUserSignedIn) {
  Harness h;
  h.shellAttached = true;
  h.authenticated = false;
  DeepLinkEnvironment env = h.env();
  env.accessSharedMeeting = DeepLinkEnvironment::defaults().accessSharedMeeting;
  DeepLinkHandler handler(env);

  // Signed out, the share id is kept in PendingWebPath instead of going to the backend.
  testing::runTask(handler._handleIncomingLink(QUrl("viroreve://x/share/later")));
  EXPECT_EQ(PendingWebPath::shareId(), "later");
  // A build while still signed out leaves the id waiting and pushes nothing.
  handler.onRootBuild();
  drainEvents();
  EXPECT_TRUE(h.pushed.empty());

  signInToDevService(service_.address);
  h.authenticated = true;
  // A build after sign-in fetches the meeting; the answer arrives asynchronously, so the test
  // waits for the push instead of draining once.
  handler.onRootBuild();
  ASSERT_TRUE(waitUntil([&] { return !h.pushed.empty(); }));
  EXPECT_EQ(h.pushed, std::vector<std::string>{"/meetings/shared-later"});
  EXPECT_EQ(PendingWebPath::shareId(), std::nullopt);
}

// What a link or the service's answer to it puts into the web view, the
// log or the backend request has a length limit per value; a value over it
// opens nothing, with the link's own lines.
TEST_F(DeepLinkHandlerTest, ValuesFromALinkAndItsAnswerHaveLengthLimits) {
  // id512 is exactly kPathIdBytes long and id513 one byte longer, the two sides of the path id
  // limit.
  const std::string id512(input_limits::kPathIdBytes, 'a');
  const std::string id513 = id512 + "a";
  struct Case {
    const char* name;
    std::string link;
    Json answer;                        // the shared-meeting answer's data
    std::optional<std::string> pushed;  // what the web view is sent to
    // Left empty, the case checks no particular log line.
    std::string logged = {};
  };
  // Values at a limit open as usual and one byte over opens nothing. A link longer than kLinkBytes
  // is refused as a whole, so its share id never reaches the backend.
  const Case cases[] = {
      {"meeting id at the limit", "viroreve://x/meetings/" + id512, {}, "/meetings/" + id512},
      {"meeting id over it", "viroreve://x/meetings/" + id513, {}, std::nullopt, "[DeepLink] No web path in link"},
      {"space id over it", "viroreve://x/spaces/" + id513, {}, std::nullopt},
      {"chat id over it", "viroreve://x/chat/" + id513 + "/t", {}, std::nullopt},
      {"section at the limit", "viroreve://x/profile?section=" + std::string(input_limits::kQueryValueBytes, 's'), {},
       "/profile?section=" + std::string(input_limits::kQueryValueBytes, 's')},
      {"section over it", "viroreve://x/profile?section=" + std::string(input_limits::kQueryValueBytes + 1, 's'), {},
       std::nullopt},
      {"settings query making too long a path",
       "viroreve://x/settings?q=" + std::string(input_limits::kWebPathBytes, 'q'), {}, std::nullopt},
      {"the whole link over its limit", "viroreve://x/meetings/1?pad=" + std::string(input_limits::kLinkBytes, 'p'),
       {}, std::nullopt, "[DeepLink] Error handling incoming link: link of "},
      {"share id at the limit", "viroreve://x/share/" + std::string(input_limits::kShareIdBytes, 'k'),
       Json{{"meeting_id", "m1"}}, "/meetings/m1"},
      {"share id over it", "viroreve://x/share/" + std::string(input_limits::kShareIdBytes + 1, 'k'),
       Json{{"meeting_id", "m1"}}, std::nullopt, "[DeepLink] Share ID refused (not a plain token): "},
      {"100 000-character share id", "viroreve://x/?share-id=" + std::string(100'000, 'k'), Json{{"meeting_id", "m1"}},
       std::nullopt, "[DeepLink] Error handling incoming link: link of "},
      {"answer's meeting id over the limit", "viroreve://x/share/s1", Json{{"meeting_id", id513}}, std::nullopt,
       "[DeepLink] Error accessing shared meeting: meeting id in the answer is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PendingWebPath is global, so each case starts with it cleared.
    PendingWebPath::set(std::nullopt);
    Harness h;
    h.shellAttached = true;
    size_t asked = 0;
    h.backend = [&](const std::string&) {
      ++asked;
      return RestCallback{true, c.answer, 200};
    };
    DeepLinkHandler handler(h.env());
    LogCapture log;
    testing::runTask(handler._handleIncomingLink(QUrl(QString::fromStdString(c.link))));
    EXPECT_EQ(h.pushed.empty() ? std::nullopt : std::optional<std::string>(h.pushed.back()), c.pushed);
    EXPECT_EQ(PendingWebPath::value(), std::nullopt);
    EXPECT_EQ(PendingWebPath::shareId(), std::nullopt);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    // Even for an over-long link, no log line exceeds an accepted link's length plus 200 bytes.
    for (const auto& line : log.lines()) EXPECT_LE(line.size(), input_limits::kLinkBytes + 200) << line.substr(0, 80);
    // A link over the whole-link limit must not reach the backend at all.
    if (c.link.size() > input_limits::kLinkBytes) {
      EXPECT_EQ(asked, 0u);
    }
  }

  // A pending path longer than a web path may be is neither kept nor opened.
  PendingWebPath::set("/meetings/" + std::string(input_limits::kWebPathBytes, 'm'));
  // set stores nothing for a path over kWebPathBytes, so value stays empty.
  EXPECT_EQ(PendingWebPath::value(), std::nullopt);
  // isWebAppPath rejects a path over the limit whatever its route.
  EXPECT_FALSE(PendingWebPath::isWebAppPath("/" + std::string(input_limits::kWebPathBytes, 'm')));
}

// Links are logged as they arrive, before their limit is checked: one over
// the limit shows only its start and its length.
TEST_F(DeepLinkHandlerTest, OverLongLinksAreLoggedCutWithTheirLength) {
  struct FakeSource final : DeepLinkPlugin {
    std::optional<std::string> initial;
    std::function<void(const std::string&)> listener;
    std::optional<std::string> initialLink() const override { return initial; }
    void setLinkListener(std::function<void(const std::string&)> l) override { listener = std::move(l); }
  };
  // The prefix is 28 bytes, so atLimit is exactly kLinkBytes long, as the assertion checks.
  const std::string atLimit = "viroreve://x/meetings/1?pad=" + std::string(input_limits::kLinkBytes - 28, 'p');
  ASSERT_EQ(atLimit.size(), input_limits::kLinkBytes);
  // 60 KB, and 50 KB with a multi-byte character across the excerpt's end.
  const std::string overLimit = "viroreve://x/meetings/1?pad=" + std::string(60'000, 'p');
  // Euro signs are added until the link reaches 50 000 bytes, so the character starting at byte
  // 255 is multi-byte.
  std::string euros = "viroreve://x/?q=" + std::string(239, 'q');
  while (euros.size() < 50'000) euros += "\u20ac";
  // A link up to kLinkBytes is logged whole. A longer one is cut to at most 256 bytes at a
  // character boundary and followed by an ellipsis and its byte length.
  const struct {
    const char* what;
    bool initial;
    std::string link;
    std::string logged;  // the whole line
  } cases[] = {
      {"initial link at the limit, whole", true, atLimit, "[DeepLink] Initial link detected: " + atLimit},
      {"initial link over it", true, overLimit,
       "[DeepLink] Initial link detected: " + overLimit.substr(0, 256) + "\u2026 (60028 bytes)"},
      {"stream link at the limit, whole", false, atLimit, "[DeepLink] Stream link received: " + atLimit},
      {"stream link over it", false, overLimit,
       "[DeepLink] Stream link received: " + overLimit.substr(0, 256) + "\u2026 (60028 bytes)"},
      // 16 + 239 bytes, then a 3-byte character that would end past 256.
      {"cut before a character that does not fit", false, euros,
       "[DeepLink] Stream link received: " + euros.substr(0, 255) + "\u2026 (" + std::to_string(euros.size()) +
           " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.shellAttached = true;
    h.backend = [](const std::string&) { return RestCallback{true, Json{{"meeting_id", "m1"}}, 200}; };
    LogCapture log;
    {
      FakeSource source;
      // An initial link is read when initDeepLinks runs; a stream link goes through the listener
      // the handler registered.
      if (c.initial) source.initial = c.link;
      DeepLinkHandler handler(h.env());
      handler.initDeepLinks(&source);
      if (!c.initial) source.listener(c.link);
      drainEvents();
    }
    const std::string prefix = c.initial ? "[DeepLink] Initial link detected: " : "[DeepLink] Stream link received: ";
    std::vector<std::string> received;
    // Only the line that reports the arrival is compared; the other lines of the handling are
    // checked for length below.
    for (const auto& line : log.lines())
      if (line.rfind(prefix, 0) == 0) received.push_back(line);
    ASSERT_EQ(received.size(), 1u);
    // Comparing sizes first reports a mismatch as two numbers rather than two lines that may run
    // to tens of kilobytes.
    EXPECT_EQ(received[0].size(), c.logged.size());
    EXPECT_EQ(received[0], c.logged);
    // No line of the link's handling is longer than an accepted link.
    for (const auto& line : log.lines()) EXPECT_LE(line.size(), input_limits::kLinkBytes + 200) << line.substr(0, 80);
  }
}

}  // namespace
}  // namespace norvo::screens_test
