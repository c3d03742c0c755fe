/*
 * Unit tests for the support utilities: fake clock timers and coroutine delays, change notifiers,
 * a lazy service locator, ISO 8601 text, detached tasks, structured and escaped log text, a JSON
 * depth limit and repeated-line throttling. Most rely on FakeClock, whose time moves only in
 * advance, so due timers, resumed coroutines and their log lines all happen synchronously inside
 * that call and can be checked right after it.
 */
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QTimeZone>

#include "support/clock.h"
#include "support/json.h"
#include "support/repeated_lines.h"
#include "support/service_locator.h"
#include "support/state_holder.h"
#include "support/tasks.h"
#include "support/text.h"
#include "support/value_notifier.h"

using namespace norvo;

TEST(FakeClock, FiresDueTimersInOrderAndMovesBothClocks) {
  FakeClock clock(1000);
  std::vector<std::string> trace;
  auto a = clock.createTimer();
  auto b = clock.createTimer();
  auto tick = clock.createTimer();
  a->start(300, false, [&] { trace.push_back("a@" + std::to_string(clock.nowMs())); });
  b->start(100, false, [&] { trace.push_back("b@" + std::to_string(clock.nowMs())); });
  tick->start(150, true, [&] { trace.push_back("tick@" + std::to_string(clock.monotonicMs())); });
  // Wall time starts at 1000 and monotonic time at 0, and advance moves both. b fires at 100
  // (b@1100), tick at 150, a at 300 (a@1300), then tick repeats at 300. The two timers due at 300
  // run in the order they were scheduled, so a comes before the tick repeat.
  clock.advance(320);
  EXPECT_EQ(trace, (std::vector<std::string>{"b@1100", "tick@150", "a@1300", "tick@300"}));
  EXPECT_EQ(clock.nowMs(), 1320);
  EXPECT_FALSE(a->isActive());
  EXPECT_TRUE(tick->isActive());

  // With tick stopped and a and b one-shot, another 1000 ms adds nothing to the trace.
  tick->stop();
  clock.advance(1000);
  EXPECT_EQ(trace.size(), 4u);

  // A timer destroyed before it is due never fires.
  bool fired = false;
  {
    auto gone = clock.createTimer();
    gone->start(10, false, [&] { fired = true; });
  }
  clock.advance(100);
  EXPECT_FALSE(fired);
}

TEST(FakeClock, DelayResumesACoroutineOnlyWhenTimeIsMoved) {
  FakeClock clock;
  bool resumed = false;
  // A named closure: its captures must outlive the suspended coroutine.
  auto body = [&]() -> QCoro::Task<> {
    co_await clock.delay(5000);
    resumed = true;
  };
  auto task = body();
  // At 4999 ms the delay is not yet due, and the last millisecond resumes the coroutine inside
  // advance.
  clock.advance(4999);
  EXPECT_FALSE(resumed);
  clock.advance(1);
  EXPECT_TRUE(resumed);
}

TEST(ValueNotifier, NotifiesSynchronouslyOnlyOnChange) {
  ValueNotifier<bool> flag(false);
  std::vector<bool> seen;
  auto id = flag.addListener([&](const bool& v) { seen.push_back(v); });
  // The first setValue(false) equals the initial value and the second true repeats the first, so
  // only one change is heard. The final false comes after removeListener.
  flag.setValue(false);
  flag.setValue(true);
  flag.setValue(true);
  flag.removeListener(id);
  flag.setValue(false);
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST(StateHolder, DropsEqualStatesAfterTheFirstAndRefusesEmitAfterClose) {
  StateHolder<int> holder(0);
  std::vector<int> seen;
  holder.listen([&](const int& s) { seen.push_back(s); });
  holder.emitState(0);  // the first emit always goes out, even when equal
  // This second 0 equals the last emitted state and is dropped.
  holder.emitState(0);
  holder.emitState(1);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  holder.close();
  // After close, emitState throws instead of notifying.
  EXPECT_THROW(holder.emitState(2), std::logic_error);
}

namespace {
struct Dep {
  // The counter is static and outlives each test, so the test resets it before counting
  // constructions.
  static inline int created = 0;
  Dep() { ++created; }
};
struct User {
  Dep& dep;
};
}  // namespace

TEST(ServiceLocator, CreatesLazilyOnceAndRefusesASecondRegistration) {
  ServiceLocator locator;
  Dep::created = 0;
  locator.registerLazySingleton<Dep>([] { return std::make_shared<Dep>(); });
  // The User factory calls get<Dep> itself, so the first get<User> creates Dep first, and Dep is
  // created only once.
  locator.registerLazySingleton<User>([&] { return std::make_shared<User>(User{locator.get<Dep>()}); });
  EXPECT_EQ(Dep::created, 0);
  EXPECT_FALSE(locator.isCreated<Dep>());

  User& user = locator.get<User>();  // creates its dependency on the way
  EXPECT_EQ(Dep::created, 1);
  EXPECT_EQ(&user.dep, &locator.get<Dep>());
  EXPECT_EQ(&user, &locator.get<User>());
  EXPECT_EQ(Dep::created, 1);

  // Registering the same type twice throws, and so does asking for a type that was never
  // registered.
  EXPECT_THROW(locator.registerLazySingleton<Dep>([] { return std::make_shared<Dep>(); }), std::logic_error);
  EXPECT_THROW(locator.get<int>(), std::logic_error);
}

TEST(Iso8601, FractionDigitsFollowTheMicroseconds) {
  // Milliseconds always give three fraction digits, even at midnight (.000). Passing 456 as the
  // extra microseconds gives six digits (.123456). isoLocal writes no Z.
  QDateTime t(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC);
  EXPECT_EQ(isoUtc(t), "2024-03-05T14:07:09.123Z");
  EXPECT_EQ(isoUtc(t, 456), "2024-03-05T14:07:09.123456Z");
  EXPECT_EQ(isoUtc(QDateTime(QDate(2024, 3, 5), QTime(0, 0), Qt::UTC)), "2024-03-05T00:00:00.000Z");
  QDateTime local(QDate(2024, 3, 5), QTime(14, 7, 9, 5), Qt::LocalTime);
  EXPECT_EQ(isoLocal(local), "2024-03-05T14:07:09.005");
}

TEST(Iso8601, ParsesZonesFractionsAndRejectsGarbage) {
  // Every valid case names the same instant, for example 14:07 at +01:00. The check compares
  // milliseconds, so the .123456 case only has to match .123. The zoneless case relies on
  // assumeUtc.
  const QDateTime expected(QDate(2024, 3, 5), QTime(13, 7, 9, 123), Qt::UTC);
  struct Case {
    const char* text;
    bool assumeUtc;
    bool valid;
  };
  const Case cases[] = {
      {"2024-03-05T13:07:09.123Z", false, true},       {"2024-03-05T13:07:09.123456Z", false, true},
      {"2024-03-05T14:07:09.123+01:00", false, true},  {"2024-03-05T13:07:09.123+0000", false, true},
      {"2024-03-05T13:07:09.123", true, true},         {"not a date", false, false},
      {"2024-13-45T99:00:00", false, false},
  };
  for (const auto& c : cases) {
    QDateTime t = parseIso(c.text, c.assumeUtc);
    EXPECT_EQ(t.isValid(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(t.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch()) << c.text;
    }
  }
}

TEST(StartDetached, RunsToTheEndAndLogsWhatEscapes) {
  FakeClock clock;
  LogCapture logs;
  bool finished = false;
  auto body = [&]() -> QCoro::Task<> {
    co_await clock.delay(10);
    finished = true;
    throw std::runtime_error("late failure");
  };
  // The task's exception escapes only when advance resumes it after 10 ms. The test expects it
  // logged under the given name, not thrown into the test.
  startDetached(body(), "upload");
  clock.advance(10);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(logs.contains("upload failed: late failure"));
}

TEST(Logging, StructuredLinesJoinFields) {
  // The title is followed by " | " and key=value pairs joined with ", ". With no fields the title
  // stands alone.
  EXPECT_EQ(structuredLine("📤 Sent", {{"chunk", "a_1"}, {"bytes", "24000"}}), "📤 Sent | chunk=a_1, bytes=24000");
  EXPECT_EQ(structuredLine("plain", {}), "plain");
}

// `depth` objects {"a": ... } around a null, the way a hostile page or
// server would nest them.
static std::string nestedObjects(size_t depth) {
  std::string text;
  // Each level is a five-character opener plus one closing brace, and "null" adds 4. Depth 2 gives
  // {"a":{"a":null}}, which is 16 characters.
  text.reserve(depth * 6 + 4);
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "null";
  text.append(depth, '}');
  return text;
}

TEST(ParseJson, NestingPastTheLimitIsMalformedWhateverHidesIt) {
  struct Case {
    const char* name;
    std::string text;
    bool shallow;   // within the depth limit
    bool accepted;  // parsed
  } cases[] = {
      {"flat", R"({"a":[1,2,{"b":"c"}]})", true, true},
      {"at the limit", nestedObjects(kMaxJsonDepth), true, true},
      {"one past the limit", nestedObjects(kMaxJsonDepth + 1), false, false},
      {"1 000 deep", nestedObjects(1'000), false, false},
      {"30 000 deep", nestedObjects(30'000), false, false},
      {"200 000 deep", nestedObjects(200'000), false, false},
      {"200 000 deep arrays", std::string(200'000, '[') + std::string(200'000, ']'), false, false},
      {"deep but never closed", std::string(200'000, '['), false, false},
      // Brackets inside strings are text; an escaped quote does not end one.
      {"brackets in a string", "{\"a\":\"" + std::string(1'000, '[') + "\\\"" + std::string(1'000, '{') + "\"}",
       true, true},
      {"closers first buy no depth", std::string(1'000, ']') + nestedObjects(kMaxJsonDepth + 1), false, false},
      {"not JSON", "{\"a\": tru", true, false},
  };
  // Depth and parsing are checked separately: "not JSON" is shallow yet rejected. Leading closers
  // do not lower the counted depth, and brackets inside a string, even after an escaped quote, do
  // not count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonDepthWithin(c.text), c.shallow);
    EXPECT_EQ(parseJson(c.text).has_value(), c.accepted);
  }
}

TEST(EscapeControls, OutsideTextCannotStartALineOrForgeAnEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc\n[Auth] access_token=forged", "abc\\n[Auth] access_token=forged"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1b[31mdel\\x7f"},
      {"c1 \xc2\x85 nel", "c1 \\u0085 nel"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u2028 ps \\u2029"},
      {"back\\slash", "back\\\\slash"},
      {"plain é ü 日本 – text", "plain é ü 日本 – text"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escapeControls(in), out) << in;
}

// A line repeated while one state lasts: said once, then at most every 30 s
// with the count since it was last said, and its unsaid count at a change;
// the first line plus the counts add up to every occurrence.
TEST(RepeatedLines, SaysALineOnceThenEveryIntervalWithItsCountAndTheRestAtAChange) {
  FakeClock clock;
  // RepeatedLines reads time from the app clock, which the test resets to nullptr at the end so
  // later tests do not see this fake.
  setAppClock(&clock);
  RepeatedLines lines;
  std::vector<std::string> said;
  auto note = [&](const std::string& key, const std::string& text) {
    // RepeatedLines decides when to call the callback and passes the repeat suffix, which is empty
    // for a first saying.
    lines.note(key, [&said, text](const std::string& repeats) { said.push_back(text + repeats); });
  };

  note("pause", "paused at 0");  // said at once
  for (int i = 1; i <= 59; ++i) {  // every 0.5 s up to 29.5 s: held
    clock.advance(500);
    note("pause", "paused at " + std::to_string(i));
  }
  note("loop", "loop running");  // another line keeps its own count
  // Notes 1 to 59 came within 30 s of the first saying, so they are held, not said.
  EXPECT_EQ(lines.held("pause"), 59);
  clock.advance(500);  // 30 s after it was said: said with what came meanwhile
  // At exactly 30 s this note is said with the 60 notes since "paused at 0": the 59 held ones plus
  // itself.
  note("pause", "paused at 60");
  clock.advance(10'000);
  note("pause", "paused at 61");
  // These come 10 s after the last saying and are held. The second "loop running" is held too, as
  // it is within 30 s of the first.
  note("pause", "paused at 62");
  note("loop", "loop running");
  EXPECT_EQ(said, (std::vector<std::string>{"paused at 0", "loop running", "paused at 60 (60 more times)"}));

  // The state changes: the unsaid counts, in the order the lines first came.
  said.clear();
  lines.settle();
  // settle says each held line's latest text with its count ("time" for one, "times" otherwise),
  // in the order the keys first appeared, and clears the counts.
  EXPECT_EQ(said, (std::vector<std::string>{"paused at 62 (2 more times)", "loop running (1 more time)"}));
  EXPECT_EQ(lines.held("pause"), 0);
  // Said again at once after the change; a settle with nothing held says nothing.
  said.clear();
  note("pause", "paused again");
  // After settle, a note is said at once with no suffix, and this settle has nothing held.
  lines.settle();
  EXPECT_EQ(said, (std::vector<std::string>{"paused again"}));
  setAppClock(nullptr);
}
