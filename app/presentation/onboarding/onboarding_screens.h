/*
 * Declares the three onboarding page widgets. Each page owns its state holder by value, exposes it
 * through cubit(), and redraws from that holder's state in a private render method. The
 * questionnaire page and the voice-prompt page are built for one step index, which they pass to
 * their holder to pick the question or prompt. The voice-prompt page also hands the recorder it
 * receives to its holder. Both step pages keep the option texts or button labels they last drew.
 */
#pragma once
// The onboarding screens: one question of the questionnaire per page, the
// voice-sample intro, and one voice-sample prompt per page. Every control
// has an object name; each screen's state holder does the work.

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "presentation/onboarding/onboarding_widgets.h"
#include "presentation/onboarding/set_up_voice_cubit.h"
#include "presentation/onboarding/user_preference_selection_cubit.h"

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace norvo {

class RoundRectButton;
class SvgIconView;

class UserPreferenceSelectionScreen : public QWidget {
  Q_OBJECT
 public:
  // `step` is passed to the holder, which reads the question for that index from the shared
  // onboarding data.
  explicit UserPreferenceSelectionScreen(int64_t step, QWidget* parent = nullptr);
  ~UserPreferenceSelectionScreen() override;
  UserPreferenceSelectionCubit& cubit() { return cubit_; }

 private:
  void render(const UserPreferenceSelectionState& state);
  void rebuildOptions(const std::vector<std::string>& options);
  void press();

  UserPreferenceSelectionCubit cubit_;
  // Declared after cubit_, so it is destroyed first and its destructor hides any shown indicator
  // while the holder still exists.
  BusyIndicator busy_;
  QLabel* title_;
  QLabel* subtitle_;
  QWidget* options_;
  QVBoxLayout* optionsLayout_;
  QProgressBar* loading_;
  RoundRectButton* button_;
  std::vector<std::string> shown_;
  std::vector<OnboardingOptionRow*> rows_;
  int listener_ = 0;
};

class SetUpVoiceIntroScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SetUpVoiceIntroScreen(QWidget* parent = nullptr);
  ~SetUpVoiceIntroScreen() override;
  SetUpVoiceIntroCubit& cubit() { return cubit_; }

 private:
  void render(const SetUpVoiceIntroState& state);

  SetUpVoiceIntroCubit cubit_;
  BusyIndicator busy_;
  int listener_ = 0;
};

class SetUpVoiceScreen : public QWidget {
  Q_OBJECT
 public:
  // Ownership of `recorder` passes to the holder, which releases it in its destructor.
  SetUpVoiceScreen(int64_t step, std::unique_ptr<VoiceSampleRecorder> recorder, QWidget* parent = nullptr);
  ~SetUpVoiceScreen() override;
  SetUpVoiceCubit& cubit() { return cubit_; }

 private:
  void render();
  void pressed(const std::string& label);

  SetUpVoiceCubit cubit_;
  BusyIndicator busy_;
  VoicePictureView* picture_;
  QLabel* firstLine_;
  QLabel* prompt_;
  QLabel* subtitle_;
  QWidget* buttons_;
  std::vector<std::string> shownButtons_;
  int listener_ = 0;
};

// Lets the route table build these screens.
void registerOnboardingScreens();

}  // namespace norvo
