// The live transcript buffer, the speaker-event batch and the coordinator's
// flags and tray reports.

#include <gtest/gtest.h>

#include "core/live_activity/recording_coordinator.h"
#include "core/recording/live_transcript_buffer.h"
#include "core/recording/ports.h"
#include "test_support.h"

namespace norvo {
namespace {

// Returns its argument unchanged; it only gives the case tables a named call that turns each
// braced list of key-value pairs into one message.
Json line(Json fields) { return fields; }

TEST(LiveTranscriptBufferTest, ReplacesOnlyInterimLinesOfTheSameUtteranceOrSpeaker) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::vector<std::string> expectedTexts;
  };
  // Each case feeds its messages in order and lists the texts left. Both "is_final" and "final"
  // mark a line, a missing flag counts as final, and a non-boolean flag counts as interim. Lines
  // are matched by utterance id when both have one, or by speaker when neither has one.
  const std::vector<Case> cases = {
      {"final replaces interim of same utterance",
       {line({{"utterance_id", 1}, {"is_final", false}, {"text", "a"}}),
        line({{"utterance_id", 1}, {"is_final", true}, {"text", "ab"}})},
       {"ab"}},
      {"final line is never replaced",
       {line({{"utterance_id", 1}, {"is_final", true}, {"text", "a"}}),
        line({{"utterance_id", 1}, {"is_final", true}, {"text", "b"}})},
       {"a", "b"}},
      {"no ids, same speaker, interim replaced",
       {line({{"speaker", "S1"}, {"final", false}, {"text", "a"}}), line({{"speaker", "S1"}, {"text", "b"}})},
       {"b"}},
      {"no ids, different speakers both stay",
       {line({{"speaker", "S1"}, {"final", false}, {"text", "a"}}), line({{"speaker", "S2"}, {"text", "b"}})},
       {"a", "b"}},
      {"only one side has an id: nothing replaced",
       {line({{"speaker", "S1"}, {"is_final", false}, {"text", "a"}}),
        line({{"speaker", "S1"}, {"utterance_id", 7}, {"text", "b"}})},
       {"a", "b"}},
      {"a line without either key counts as final",
       {line({{"speaker", "S1"}, {"text", "a"}}), line({{"speaker", "S1"}, {"text", "b"}})},
       {"a", "b"}},
      {"a non-boolean final flag is interim",
       {line({{"utterance_id", 2}, {"is_final", "true"}, {"text", "a"}}),
        line({{"utterance_id", 2}, {"is_final", true}, {"text", "b"}})},
       {"b"}},
  };
  for (const auto& c : cases) {
    LiveTranscriptBuffer buffer;
    // Every message carries the same session id, so no case is cleared by a session change.
    for (const auto& m : c.messages) buffer.add(m, "s1");
    std::vector<std::string> texts;
    for (const auto& l : buffer.lines()) texts.push_back(l.at("text"));
    EXPECT_EQ(texts, c.expectedTexts) << c.name;
  }
}

TEST(LiveTranscriptBufferTest, KeepsTheNewest800AndDropsLinesOfAnotherSession) {
  LiveTranscriptBuffer buffer;
  // This line sent without an id is kept under "s1" once that id arrives. As the 801st line
  // overall, it is then dropped by the 800-line bound.
  buffer.add(line({{"text", "early"}}), std::nullopt);  // adopted by the first session id
  for (int i = 1; i <= 800; ++i) buffer.add(line({{"text", std::to_string(i)}}), "s1");
  ASSERT_EQ(buffer.lines().size(), 800u);
  EXPECT_EQ(buffer.lines().front().at("text"), "1");  // the 801st line pushed out the first
  EXPECT_EQ(buffer.sessionId(), "s1");

  // Still 800 afterwards: the line without an id joins "s1" and pushes out the oldest one.
  buffer.add(line({{"text", "next"}}), std::nullopt);  // no id: same session
  EXPECT_EQ(buffer.lines().size(), 800u);
  // A different session id empties the buffer before the new line goes in.
  buffer.add(line({{"text", "other"}}), "s2");
  ASSERT_EQ(buffer.lines().size(), 1u);
  EXPECT_EQ(buffer.lines().front().at("text"), "other");
  EXPECT_EQ(buffer.sessionId(), "s2");
}

// Lines as large as the socket takes: the oldest go once the text in all
// passes the buffer's byte bound, and the newest stays even alone over it.
TEST(LiveTranscriptBufferTest, KeepsAtMostItsBytesOfTextButAlwaysTheNewestLine) {
  LiveTranscriptBuffer buffer;
  const std::string mebibyte(1 << 20, 'x');
  // Each line holds a full mebibyte of text plus its number, so the byte bound, not the line
  // count, decides what stays.
  for (int i = 1; i <= 10; ++i) buffer.add(line({{"text", mebibyte}, {"n", i}}), "s1");
  const auto kept = buffer.lines();
  // The test expects one line fewer than the number of whole mebibytes in the bound.
  ASSERT_EQ(kept.size(), LiveTranscriptBuffer::kMaximumBytes / (1 << 20) - 1);
  EXPECT_EQ(kept.back().at("n"), 10);
  // The kept lines are the newest ones in order, ending at the tenth.
  EXPECT_EQ(kept.front().at("n"), 10 - int(kept.size()) + 1);

  // One line longer than the whole bound replaces everything, yet it stays.
  buffer.add(line({{"text", std::string(LiveTranscriptBuffer::kMaximumBytes + 1, 'y')}}), "s1");
  ASSERT_EQ(buffer.lines().size(), 1u);
  // Together with the oversized line this one is over the bound, so the oversized line goes and
  // "after" is left alone.
  buffer.add(line({{"text", "after"}}), "s1");
  ASSERT_EQ(buffer.lines().size(), 1u);
  EXPECT_EQ(buffer.lines().front().at("text"), "after");
  // Small lines fit under the bound, so "after" and these three all stay.
  for (int i = 0; i < 3; ++i) buffer.add(line({{"text", std::to_string(i)}}), "s1");
  EXPECT_EQ(buffer.lines().size(), 4u);
}

TEST(SpeakerActivityBatchTest, FlushesAtThirtyAndKeepsTheNewest600WhileUnsent) {
  SpeakerActivityBatch batch;
  bool connected = false;
  std::vector<std::vector<Json>> sent;
  int attempts = 0;
  // Fails while disconnected, so the test counts every attempt, including those that leave the
  // batch unsent.
  auto send = [&](const std::vector<Json>& events) {
    ++attempts;
    if (!connected) return false;
    sent.push_back(events);
    return true;
  };
  // Twenty-nine events stay below the flush size of thirty, so no send is tried.
  for (int i = 0; i < 29; ++i) batch.add(SpeakerActivityBatch::activityEvent(i, 0.1, 0.2), send);
  EXPECT_EQ(attempts, 0);
  batch.add(SpeakerActivityBatch::activityEvent(29, 0.1, 0.2), send);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(batch.size(), 30u);  // kept for the next attempt
  // Events 30 to 699 make 670 more attempts, 671 in all, because a failed flush keeps the batch at
  // or above thirty. The bound drops the oldest, leaving events 100 to 699.
  for (int i = 30; i < 700; ++i) batch.add(SpeakerActivityBatch::callerEvent(i, "Ann"), send);
  EXPECT_EQ(batch.size(), 600u);
  EXPECT_EQ(attempts, 671);  // one attempt per event from the 30th on

  connected = true;
  // The 600 kept events and this new one reach the send together, 601 in all. The 600 bound only
  // holds for what stays unsent, and a successful send empties the batch.
  batch.add(SpeakerActivityBatch::callerEvent(700, "Bob"), send);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 601u);
  EXPECT_EQ(sent[0].front().at("t"), 100);  // the oldest kept event
  EXPECT_EQ(sent[0].back().at("name"), "Bob");
  EXPECT_EQ(batch.size(), 0u);
}

TEST(SpeakerActivityBatchTest, LevelsAreRoundedToFourDecimals) {
  // 0.123456 rounds up to 0.1235, and 0.99999 rounds to 1.0 at the fourth decimal.
  const Json e = SpeakerActivityBatch::activityEvent(5, 0.123456, 0.99999);
  EXPECT_EQ(e.dump(), R"({"t":5,"mic":0.1235,"sys":1.0})");
}

// One call's arguments to the tray port, with a defaulted equality so whole call lists can be
// compared.
struct TrayCall {
  int64_t elapsed;
  bool isPaused;
  bool isRecording;
  bool operator==(const TrayCall&) const = default;
};

// Records every state the coordinator reports to the tray.
struct RecordingTray final : RecordingTrayPort {
  std::vector<TrayCall> calls;
  void setRecordingState(int64_t e, bool p, bool r) override { calls.push_back({e, p, r}); }
};

// Writes each request as a string. A stop is written with "auto" or "user" and its title, or "-"
// when there is none.
struct CountingListener final : RecordingCoordinatorListener {
  std::vector<std::string> calls;
  QCoro::Task<> pauseRecording() override {
    calls.push_back("pause");
    co_return;
  }
  QCoro::Task<> resumeRecording() override {
    calls.push_back("resume");
    co_return;
  }
  QCoro::Task<> stopRecording(bool isAutoStop, std::optional<std::string> title) override {
    calls.push_back(std::string("stop:") + (isAutoStop ? "auto" : "user") + ":" + title.value_or("-"));
    co_return;
  }
  QCoro::Task<> discardRecording() override {
    calls.push_back("discard");
    co_return;
  }
};

TEST(RecordingCoordinatorTest, ReportsSetTheFlagsAndTellTheTray) {
  auto tray = std::make_shared<RecordingTray>();
  // The tray is set process-wide through RecordingPorts and is cleared at the end, so later tests
  // do not report into this one.
  RecordingPorts::setTray(tray);
  RecordingCoordinator coordinator;
  struct Step {
    std::function<void()> report;
    bool isRecording, isPaused;
    TrayCall tray;
  };
  // Each report must change the flags and make exactly one tray call. Progress clears the pause,
  // and the end report sends zero elapsed time.
  const std::vector<Step> steps = {
      {[&] { coordinator.onRecordingStarted(3); }, true, false, {3, false, true}},
      {[&] { coordinator.onRecordingPaused(4); }, true, true, {4, true, true}},
      {[&] { coordinator.onRecordingProgress(5); }, true, false, {5, false, true}},
      {[&] { coordinator.onRecordingEnded(); }, false, false, {0, false, false}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].report();
    EXPECT_EQ(coordinator.isRecording, steps[i].isRecording) << i;
    EXPECT_EQ(coordinator.isPaused, steps[i].isPaused) << i;
    ASSERT_EQ(tray->calls.size(), i + 1);
    EXPECT_EQ(tray->calls.back(), steps[i].tray) << i;
  }
  RecordingPorts::setTray(nullptr);
}

TEST(RecordingCoordinatorTest, RequestsReachTheListenerAndCancelReportsTheEndAtOnce) {
  auto tray = std::make_shared<RecordingTray>();
  RecordingPorts::setTray(tray);
  RecordingCoordinator coordinator;
  // Without a listener a request is dropped. A cancel still reports the end, which is the single
  // tray call checked below.
  coordinator.pauseRecordingFromActivity();  // no listener: nothing, no crash
  coordinator.cancelRecordingFromActivity();  // still reports the end
  EXPECT_EQ(tray->calls, (std::vector<TrayCall>{{0, false, false}}));

  CountingListener listener;
  coordinator.listener = &listener;
  // Sets both flags, so the final checks show that only the cancel's end report cleared them.
  coordinator.onRecordingPaused(9);
  coordinator.pauseRecordingFromActivity();
  coordinator.resumeRecordingFromActivity();
  // Passes no title and marks the stop as the user's, as the expected "stop:user:-" records.
  coordinator.endRecordingFromActivity();
  coordinator.cancelRecordingFromActivity();
  EXPECT_EQ(listener.calls, (std::vector<std::string>{"pause", "resume", "stop:user:-", "discard"}));
  // Requests alone change no flag; the cancel's own end report does.
  EXPECT_FALSE(coordinator.isRecording);
  EXPECT_FALSE(coordinator.isPaused);
  RecordingPorts::setTray(nullptr);
}

}  // namespace
}  // namespace norvo
