/*
 * Implements the voice-sample state holders. Each holder gives its async callbacks a weak handle
 * to a shared pointer-to-self that the destructor nulls; alive() turns the handle back into the
 * holder only while it exists and is open, so late answers are dropped. The intro either stores
 * the fetched prompts in the shared OnboardingOptionData or sends the collected answers. The
 * prompt holder runs one take as a coroutine: start the recorder, wait kTakeMs, stop, upload, and
 * record the verdict. view() derives the picture, texts and buttons from the state, and
 * pressContinue chooses between the next prompt and a retake.
 */
#include "presentation/onboarding/set_up_voice_cubit.h"

#include <QFile>

#include "core/analytics/app_analytics.h"
#include "data/datasource/remote/api_handler.h"
#include "data/datasource/remote/rest_common.h"
#include "data/models/verify_voice_response.h"
#include "presentation/onboarding/onboarding_option_data.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {

namespace {

// The holder behind a weak handle, when it still exists and is open.
template <typename T>
T* alive(const std::weak_ptr<T*>& weak) {
  auto self = weak.lock();
  // Returns null when the handle has expired, its pointee was nulled, or the holder is closed.
  return self && *self && !(*self)->isClosed() ? *self : nullptr;
}

}  // namespace

// -- intro

SetUpVoiceIntroCubit::SetUpVoiceIntroCubit()
    : StateHolder(SetUpVoiceIntroState{}), self_(std::make_shared<SetUpVoiceIntroCubit*>(this)) {}

// Callbacks still holding the weak handle then find a null holder and do nothing.
SetUpVoiceIntroCubit::~SetUpVoiceIntroCubit() { *self_ = nullptr; }

// `finished` counts as busy, so presses after the intro has ended are ignored.
bool SetUpVoiceIntroCubit::isBusy() const {
  const auto status = state().status;
  return status == VoiceIntroStatus::fetchingPrompts || status == VoiceIntroStatus::sending ||
         status == VoiceIntroStatus::finished;
}

void SetUpVoiceIntroCubit::fetchVoicePrompts() {
  if (isBusy()) return;
  emitState({VoiceIntroStatus::fetchingPrompts});
  std::weak_ptr<SetUpVoiceIntroCubit*> weak = self_;
  getOnboardingVoicePrompts([weak](std::variant<Json, RestCallback> answer) {
    std::vector<std::string> prompts;
    // A failed call, or a body that is not an array, leaves the prompt list empty; non-string
    // entries are skipped.
    if (const Json* body = std::get_if<Json>(&answer); body && body->is_array()) {
      for (const auto& p : *body)
        if (p.is_string()) prompts.push_back(p.get<std::string>());
    }
    // The prompts are stored even if the intro is gone, because the prompt pages read them from
    // this shared data.
    OnboardingOptionData::instance().onboardingVoicePrompts = std::move(prompts);
    // `promptsFetched` is emitted even when the list is empty.
    if (auto* self = alive(weak)) self->emitState({VoiceIntroStatus::promptsFetched});
  });
}

void SetUpVoiceIntroCubit::setUpLater() {
  if (isBusy()) return;
  emitState({VoiceIntroStatus::sending});
  std::weak_ptr<SetUpVoiceIntroCubit*> weak = self_;
  OnboardingOptionData::instance().sendSelectedOptions([weak] {
    if (auto* self = alive(weak)) self->emitState({VoiceIntroStatus::finished});
  });
}

// -- prompt screen

SetUpVoiceCubit::SetUpVoiceCubit(int64_t step, std::unique_ptr<VoiceSampleRecorder> recorder)
    : StateHolder(SetUpVoiceState{}),
      step_(step),
      recorder_(std::move(recorder)),
      self_(std::make_shared<SetUpVoiceCubit*>(this)) {
  startDetached(AppAnalytics::logEvent({{"event", std::string("voice_sample_prompt_opened")}}), "analytics");
}

SetUpVoiceCubit::~SetUpVoiceCubit() {
  *self_ = nullptr;
  recorder_.reset();
  if (!takePath_.isEmpty()) VoiceSampleTakes::remove(takePath_);
}

std::optional<std::string> SetUpVoiceCubit::prompt() const {
  const auto& prompts = OnboardingOptionData::instance().onboardingVoicePrompts;
  // For example, with 3 prompts, step 3 or step -1 gives no prompt.
  if (step_ < 0 || step_ >= static_cast<int64_t>(prompts.size())) return std::nullopt;
  return prompts[static_cast<size_t>(step_)];
}

bool SetUpVoiceCubit::isLastPrompt() const {
  // With 3 prompts, step 2 is the last. With an empty list, no step of 0 or above is ever the
  // last.
  return static_cast<int64_t>(OnboardingOptionData::instance().onboardingVoicePrompts.size()) == step_ + 1;
}

SetUpVoiceView SetUpVoiceCubit::view() const {
  const SetUpVoiceState& s = state();
  SetUpVoiceView v;
  // The "again" wording appears only for a rejected take that is not being re-recorded.
  const bool again = !s.isRecording && s.isRecordingMatched == 0;
  // While no verdict exists yet (-1) and nothing is recording, the picture stays `record`.
  if (s.isRecording)
    v.picture = VoicePicture::recordPulsing;
  else if (s.isRecordingMatched == 1)
    v.picture = VoicePicture::done;
  else if (s.isRecordingMatched == 0)
    v.picture = VoicePicture::failed;
  v.firstLine = again ? "Didn\u2019t quite get that, say" : "Say";
  v.subtitle = again ? "to your phone, again" : "to your phone";
  const auto p = prompt();
  if (!p) {
    // Nothing to read: no take is made, and the way out stays open.
    v.firstLine.clear();
    v.subtitle.clear();
    v.buttons = {"Set up later"};
    return v;
  }
  v.title = "\u201c" + *p + "\u201d";
  // A rejected take, or a failed take that is no longer recording, offers both ways on. A matched
  // take offers one button. A take in progress or a page with no verdict offers none.
  if (s.isRecordingMatched == 0 || (s.takeFailed && !s.isRecording))
    v.buttons = {"Set up later", "Continue"};
  else if (s.isRecordingMatched == 1)
    v.buttons = {isLastPrompt() ? "Done" : "Continue"};
  return v;
}

void SetUpVoiceCubit::update(const std::function<void(SetUpVoiceState&)>& change) {
  // Copies the whole state, lets `change` edit the copy, and emits the result as one new state.
  SetUpVoiceState next = state();
  change(next);
  emitState(std::move(next));
}

void SetUpVoiceCubit::startRecordingAndUploading() {
  if (state().isRecording || state().busy || state().finished || !prompt()) return;
  update([](SetUpVoiceState& s) {
    s.isRecording = true;
    // Clears the previous error so the new take starts without the retry buttons.
    s.takeFailed = false;
  });
  startDetached(recordAndUpload(), "voice sample take");
}

QCoro::Task<> SetUpVoiceCubit::recordAndUpload() {
  std::weak_ptr<SetUpVoiceCubit*> weak = self_;
  // The prompt text is captured before the first await, so the upload is checked against the
  // prompt as it was when the take began.
  const std::string expected = prompt().value_or("");
  QString stoppedAt;
  try {
    // takePath_ is set before recording starts so the destructor can delete a partial take.
    takePath_ = VoiceSampleTakes::newTakePath();
    auto starting = recorder_->start(takePath_);
    co_await std::move(starting);
    // After each await, the coroutine continues only if the holder is still alive, because the
    // code that follows uses its members.
    if (!alive(weak)) co_return;
    auto take = appClock().delay(kTakeMs);
    co_await std::move(take);
    if (!alive(weak)) co_return;
    auto stopping = recorder_->stop();
    // stop() may return a path other than the requested one, or none at all.
    std::optional<QString> written = co_await std::move(stopping);
    if (!alive(weak)) {
      // The screen closed while the take ended: nothing will upload it.
      if (written) VoiceSampleTakes::remove(*written);
      co_return;
    }
    update([](SetUpVoiceState& s) { s.isRecording = false; });
    // Without a written file, the take ends silently: the verdict stays as it was and takeFailed
    // stays false.
    if (!written) {
      VoiceSampleTakes::remove(takePath_);
      takePath_.clear();
      co_return;
    }
    // When the recorder wrote elsewhere, the requested path is deleted and the returned path
    // becomes the tracked take.
    if (*written != takePath_) VoiceSampleTakes::remove(takePath_);
    takePath_ = *written;
    logLine("Recording stopped. Uploading file: " + written->toStdString());
    auto upload = uploadFile(*written, expected);
    // The upload runs inside the try block, so an exception from uploadFile also reaches the catch
    // below.
    co_await std::move(upload);
  } catch (const std::exception& e) {
    logLine(std::string("Error during recording or upload: ") + e.what());
    // takeFailed lets view() offer both buttons and lets pressContinue start a retake.
    if (auto* self = alive(weak)) {
      if (!self->takePath_.isEmpty()) VoiceSampleTakes::remove(self->takePath_);
      self->takePath_.clear();
      self->update([](SetUpVoiceState& s) {
        s.isRecording = false;
        s.busy = false;
        s.takeFailed = true;
      });
    }
  }
}

QCoro::Task<> SetUpVoiceCubit::uploadFile(QString path, std::string expected) {
  std::weak_ptr<SetUpVoiceCubit*> weak = self_;
  // busy is set before the request so pressContinue and view() treat the page as waiting.
  update([](SetUpVoiceState& s) { s.busy = true; });
  auto uploading = RestCommon::uploadAudioPrompt(path, expected);
  RestCallback answer = co_await std::move(uploading);
  // Checked or not, the take has done its job and leaves the disk.
  VoiceSampleTakes::remove(path);
  auto* self = alive(weak);
  if (!self) co_return;
  // The path is forgotten only if it is still the tracked take.
  if (self->takePath_ == path) self->takePath_.clear();
  bool matched = false;
  if (answer.isSuccess) {
    try {
      // A failed request, a missing matchSuccess field, or a parse error each counts as not
      // matched (0).
      matched = VerifyVoiceResponse::fromJson(answer.data).matchSuccess.value_or(false);
    } catch (const std::exception& e) {
      logLine(std::string("Error during recording or upload: ") + e.what());
    }
  }
  self->update([matched](SetUpVoiceState& s) {
    s.busy = false;
    s.isRecordingMatched = matched ? 1 : 0;
  });
}

SetUpVoiceCubit::Continue SetUpVoiceCubit::pressContinue() {
  const SetUpVoiceState& s = state();
  if (OnboardingOptionData::instance().onboardingVoicePrompts.empty() || s.isRecording || s.busy || s.finished)
    return Continue::nothing;
  // On the last prompt a matched take leads nowhere here; view() labels that button "Done".
  if (s.isRecordingMatched == 1) return isLastPrompt() ? Continue::nothing : Continue::nextPrompt;
  if (s.isRecordingMatched == 0 || s.takeFailed) {
    // The old verdict is cleared first so a take that ends without an answer does not show the
    // previous result.
    update([](SetUpVoiceState& st) { st.isRecordingMatched = -1; });
    startRecordingAndUploading();
    return Continue::retake;
  }
  return Continue::nothing;
}

void SetUpVoiceCubit::updatePreferenceAndNavigate() {
  if (state().busy || state().finished) return;
  // busy blocks a second send while the first is on its way.
  update([](SetUpVoiceState& s) { s.busy = true; });
  std::weak_ptr<SetUpVoiceCubit*> weak = self_;
  // The callback takes no result, so `finished` is set whatever the send achieved.
  OnboardingOptionData::instance().sendSelectedOptions([weak] {
    if (auto* self = alive(weak)) self->update([](SetUpVoiceState& s) {
        s.busy = false;
        s.finished = true;
      });
  });
}

}  // namespace norvo
