#pragma once
// The states of the voice-sample screens: the intro that fetches the prompts
// or ends the onboarding, and one prompt screen per prompt that records a
// take, uploads it for checking and offers the next step. Free of widgets.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/services/voice_sample_recorder.h"
#include "support/state_holder.h"

namespace norvo {

enum class VoiceIntroStatus { initial, fetchingPrompts, promptsFetched, sending, finished };

struct SetUpVoiceIntroState {
  VoiceIntroStatus status = VoiceIntroStatus::initial;
  bool operator==(const SetUpVoiceIntroState&) const = default;
};

class SetUpVoiceIntroCubit : public StateHolder<SetUpVoiceIntroState> {
 public:
  SetUpVoiceIntroCubit();
  ~SetUpVoiceIntroCubit() override;
  // "Continue": fetches the prompts; `promptsFetched` then opens the first
  // prompt's screen.
  void fetchVoicePrompts();
  // "Set up later": sends the collected answers; `finished` then leaves for "/".
  void setUpLater();

 private:
  // A request is on its way, or the intro is done: presses do nothing.
  bool isBusy() const;
  std::shared_ptr<SetUpVoiceIntroCubit*> self_;
};

enum class VoicePicture { record, recordPulsing, done, failed };

// What a prompt screen shows, top to bottom.
struct SetUpVoiceView {
  VoicePicture picture = VoicePicture::record;
  std::string firstLine;
  std::string title;
  std::string subtitle;
  std::vector<std::string> buttons;
  bool operator==(const SetUpVoiceView&) const = default;
};

struct SetUpVoiceState {
  bool isRecording = false;
  // Result of the last take: -1 none yet, 0 not matched, 1 matched.
  int isRecordingMatched = -1;
  // The last take ended with an error and gave no result.
  bool takeFailed = false;
  // A take is being checked, or the answers are being sent (busy indicator).
  bool busy = false;
  // The onboarding ended: the app leaves for "/".
  bool finished = false;
  bool operator==(const SetUpVoiceState&) const = default;
};

class SetUpVoiceCubit : public StateHolder<SetUpVoiceState> {
 public:
  static constexpr int64_t kTakeMs = 10000;

  // What "Continue" led to.
  enum class Continue { nothing, nextPrompt, retake };

  SetUpVoiceCubit(int64_t step, std::unique_ptr<VoiceSampleRecorder> recorder);
  // Releases the recorder; a take not yet uploaded is deleted.
  ~SetUpVoiceCubit() override;

  int64_t step() const { return step_; }
  // The prompt of this step; nothing when the list has no such entry.
  std::optional<std::string> prompt() const;
  bool isLastPrompt() const;
  SetUpVoiceView view() const;

  // Records a 10 s take and uploads it, unless one is already recording or
  // there is no prompt to read.
  void startRecordingAndUploading();
  Continue pressContinue();
  // "Set up later" and "Done": sends the collected answers; `finished`
  // then leaves for "/".
  void updatePreferenceAndNavigate();

 private:
  QCoro::Task<> recordAndUpload();
  QCoro::Task<> uploadFile(QString path, std::string prompt);
  void update(const std::function<void(SetUpVoiceState&)>& change);

  int64_t step_;
  std::unique_ptr<VoiceSampleRecorder> recorder_;
  QString takePath_;  // the take on disk that is not yet uploaded
  std::shared_ptr<SetUpVoiceCubit*> self_;
};

}  // namespace norvo
