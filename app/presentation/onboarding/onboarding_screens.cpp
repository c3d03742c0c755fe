/*
 * Builds the three onboarding screens (questionnaire step, voice-sample intro and voice-sample
 * prompt) and registers them as routes. Each screen lays out a centred column, subscribes to its
 * cubit with listen, and redraws in render whenever the state changes. The destructors cancel that
 * listener before closing the cubit. Navigation follows the cubit: a press that reports a next
 * step pushes the same route with step + 1, and a finished state clears busy_ and goes to "/".
 * registerOnboardingScreens maps route names to factories that read the step index from the route
 * arguments.
 */
#include "presentation/onboarding/onboarding_screens.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/my_app.h"
#include "presentation/onboarding/onboarding_option_data.h"
#include "router/go_compat.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {

const QColor kDark = ui_kit_colors::kPrimaryText;
const QColor kLight = Qt::white;
const QColor kQuietBorder = QColor::fromRgba(0xFFE4E6EB);

QLabel* heading(const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  applyTextStyle(label, interTextStyle(kDark, QStringLiteral("InterMedium"), 600, 24));
  return label;
}

QLabel* note(const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  applyTextStyle(label, interTextStyle(ui_kit_colors::kSecondaryText, QStringLiteral("Inter"), 400, 16));
  return label;
}

// The filled button that goes on, or the quiet one that leaves for later.
RoundRectButton* wideButton(const QString& label, const QString& name, bool filled, std::function<void()> onPressed) {
  // A filled button passes kDark, kDark and kLight as its three colours; a quiet one passes
  // kLight, kQuietBorder and kDark.
  auto* b = new RoundRectButton(label, std::move(onPressed), filled ? kDark : kLight, filled ? kDark : kQuietBorder,
                                filled ? kLight : kDark);
  b->setObjectName(name);
  return b;
}

int64_t argOf(const RoutePage& page, const char* key) {
  auto it = page.spec.args.find(key);
  // A missing key reads as 0, and so does text that toLongLong cannot parse. For example, "3"
  // gives 3 and "abc" gives 0.
  return it == page.spec.args.end() ? 0 : QString::fromStdString(it->second).toLongLong();
}

}  // namespace

// -- questionnaire

UserPreferenceSelectionScreen::UserPreferenceSelectionScreen(int64_t step, QWidget* parent)
    : QWidget(parent), cubit_(step), busy_(this) {
  setObjectName(QStringLiteral("userPreferenceSelectionScreen"));
  setProperty("step", static_cast<qlonglong>(step));
  setAutoFillBackground(true);
  QVBoxLayout* column = centredColumn(this);
  auto* banner = svgIcon(QString::fromStdString(cubit_.state().question.iconName), 200, 320);
  banner->setObjectName(QStringLiteral("onboardingBanner"));
  column->addWidget(banner, 0, Qt::AlignHCenter);
  title_ = heading(QStringLiteral("onboardingTitle"), this);
  subtitle_ = note(QStringLiteral("onboardingSubtitle"), this);
  column->addWidget(title_);
  column->addWidget(subtitle_);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("onboardingOptionsScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  applyThinScrollBars(scroll);
  options_ = new QWidget(scroll);
  options_->setObjectName(QStringLiteral("onboardingOptions"));
  optionsLayout_ = new QVBoxLayout(options_);
  optionsLayout_->setContentsMargins(0, 8, 0, 8);
  optionsLayout_->setSpacing(8);
  // The stretch is added first. Rows are later inserted at index i ahead of it, so they stack at
  // the top and the stretch stays last.
  optionsLayout_->addStretch(1);
  scroll->setWidget(options_);
  column->addWidget(scroll, 1);

  loading_ = new QProgressBar(this);
  loading_->setObjectName(QStringLiteral("onboardingLoading"));
  // A 0..0 range turns the bar into an indeterminate busy indicator.
  loading_->setRange(0, 0);
  loading_->setTextVisible(false);
  loading_->setMaximumHeight(4);
  column->addWidget(loading_);

  // The label starts empty; render sets it from cubit_.buttonLabel() on every state.
  button_ = wideButton(QString(), QStringLiteral("onboardingNextButton"), true, [this] { press(); });
  column->addWidget(button_);

  // Subscribing before the first render and before open() means any state the cubit emits from
  // open() reaches render.
  listener_ = cubit_.listen([this](const UserPreferenceSelectionState& s) { render(s); });
  render(cubit_.state());
  cubit_.open();
}

UserPreferenceSelectionScreen::~UserPreferenceSelectionScreen() {
  // The listener is cancelled first, so closing the cubit cannot call render on a screen that is
  // being destroyed.
  cubit_.cancel(listener_);
  cubit_.close();
}

void UserPreferenceSelectionScreen::rebuildOptions(const std::vector<std::string>& options) {
  // The old rows are deleted with deleteLater, so a row whose click led here through toggle and
  // render is not destroyed while its handler is still running.
  for (auto* row : rows_) row->deleteLater();
  rows_.clear();
  // shown_ records which strings the rows stand for. render compares against it to decide whether
  // to rebuild, and uses it to index rows_.
  shown_ = options;
  const Json& languages = OnboardingOptionData::instance().onboardingLanguages;
  for (size_t i = 0; i < options.size(); ++i) {
    const QString text = QString::fromStdString(options[i]);
    // Step 0 rows display formatLanguageDisplay's text, but toggling still passes the raw option
    // string the cubit knows.
    auto* row = new OnboardingOptionRow(cubit_.step() == 0 ? formatLanguageDisplay(text, languages) : text, options_);
    row->setObjectName(QStringLiteral("onboardingOption_%1").arg(i));
    connect(row, &QPushButton::clicked, this, [this, option = options[i]] { cubit_.toggle(option); });
    optionsLayout_->insertWidget(static_cast<int>(i), row);
    rows_.push_back(row);
  }
}

void UserPreferenceSelectionScreen::render(const UserPreferenceSelectionState& s) {
  title_->setText(QString::fromStdString(s.question.title));
  subtitle_->setText(QString::fromStdString(s.question.hint));
  // Rows are rebuilt only when the option list itself changes; otherwise only their selection
  // marks are updated.
  if (s.question.options != shown_) rebuildOptions(s.question.options);
  // rows_ and shown_ have the same length here, since rebuildOptions fills both from the same
  // list.
  for (size_t i = 0; i < rows_.size(); ++i) rows_[i]->setSelected(s.isSelected(shown_[i]));
  options_->setVisible(!s.loadingLanguages);
  loading_->setVisible(s.loadingLanguages);
  button_->setLabel(QString::fromStdString(cubit_.buttonLabel()));
  busy_.set(s.sending);
  // busy_ is cleared before leaving, so the indicator does not stay on while the router goes to
  // "/".
  if (s.finished) {
    busy_.set(false);
    GoCompat::go(this, "/");
  }
}

void UserPreferenceSelectionScreen::press() {
  // Only a nextStep result navigates, pushing the following step (step 2 pushes "step=3"). Any
  // other result leaves the screen to the cubit's later states, such as finished in render.
  if (cubit_.pressButton() == UserPreferenceSelectionCubit::Press::nextStep)
    GoCompat::push(this, "/onboarding/preferences?step=" + std::to_string(cubit_.step() + 1));
}

// -- voice-sample intro

SetUpVoiceIntroScreen::SetUpVoiceIntroScreen(QWidget* parent) : QWidget(parent), busy_(this) {
  setObjectName(QStringLiteral("setUpVoiceIntroScreen"));
  setAutoFillBackground(true);
  QVBoxLayout* column = centredColumn(this);
  column->addStretch(1);
  auto* picture = new VoicePictureView(this);
  picture->setObjectName(QStringLiteral("voiceIntroPicture"));
  column->addWidget(picture, 0, Qt::AlignHCenter);
  column->addSpacing(16);
  auto* title = heading(QStringLiteral("voiceIntroTitle"), this);
  title->setText(QStringLiteral("Set up your voice sample"));
  auto* subtitle = note(QStringLiteral("voiceIntroSubtitle"), this);
  subtitle->setText(QStringLiteral("Helps norvo recognize your voice in meetings and recordings."));
  column->addWidget(title);
  column->addWidget(subtitle);
  column->addStretch(1);
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  row->addWidget(wideButton(QStringLiteral("Set up later"), QStringLiteral("voiceIntroLaterButton"), false,
                            [this] { cubit_.setUpLater(); }));
  row->addWidget(wideButton(QStringLiteral("Continue"), QStringLiteral("voiceIntroContinueButton"), true,
                            [this] { cubit_.fetchVoicePrompts(); }));
  column->addLayout(row);
  // Unlike the other two screens, there is no initial render: the content is fixed text and only
  // status changes need handling.
  listener_ = cubit_.listen([this](const SetUpVoiceIntroState& s) { render(s); });
}

SetUpVoiceIntroScreen::~SetUpVoiceIntroScreen() {
  cubit_.cancel(listener_);
  cubit_.close();
}

void SetUpVoiceIntroScreen::render(const SetUpVoiceIntroState& s) {
  // Busy covers both the prompt fetch and the sending of the "later" choice.
  busy_.set(s.status == VoiceIntroStatus::fetchingPrompts || s.status == VoiceIntroStatus::sending);
  // Fetched prompts open the first prompt screen, step 0; a finished status goes home instead.
  if (s.status == VoiceIntroStatus::promptsFetched) GoCompat::push(this, "/onboarding/voice-setup?step=0");
  if (s.status == VoiceIntroStatus::finished) GoCompat::go(this, "/");
}

// -- voice-sample prompt

SetUpVoiceScreen::SetUpVoiceScreen(int64_t step, std::unique_ptr<VoiceSampleRecorder> recorder, QWidget* parent)
    : QWidget(parent), cubit_(step, std::move(recorder)), busy_(this) {
  setObjectName(QStringLiteral("setUpVoiceScreen"));
  setProperty("step", static_cast<qlonglong>(step));
  setAutoFillBackground(true);
  QVBoxLayout* column = centredColumn(this);
  column->addStretch(1);
  picture_ = new VoicePictureView(this);
  picture_->setObjectName(QStringLiteral("voicePicture"));
  column->addWidget(picture_, 0, Qt::AlignHCenter);
  column->addSpacing(16);
  firstLine_ = note(QStringLiteral("voiceFirstLine"), this);
  prompt_ = heading(QStringLiteral("voicePrompt"), this);
  subtitle_ = note(QStringLiteral("voiceSubtitle"), this);
  column->addWidget(firstLine_);
  column->addWidget(prompt_);
  column->addWidget(subtitle_);
  column->addStretch(1);
  buttons_ = new QWidget(this);
  buttons_->setObjectName(QStringLiteral("voiceButtons"));
  auto* row = new QHBoxLayout(buttons_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  buttons_->setMinimumHeight(48);
  column->addWidget(buttons_);
  // The state argument is ignored; render reads cubit_.view() and cubit_.state() itself.
  listener_ = cubit_.listen([this](const SetUpVoiceState&) { render(); });
  render();
  // The take starts once the screen is up.
  QTimer::singleShot(0, this, [this] { cubit_.startRecordingAndUploading(); });
}

SetUpVoiceScreen::~SetUpVoiceScreen() {
  cubit_.cancel(listener_);
  cubit_.close();
}

void SetUpVoiceScreen::render() {
  const SetUpVoiceView v = cubit_.view();
  picture_->setPicture(v.picture);
  firstLine_->setText(QString::fromStdString(v.firstLine));
  prompt_->setText(QString::fromStdString(v.title));
  subtitle_->setText(QString::fromStdString(v.subtitle));
  // The button row is rebuilt only when the labels change, for example from "Set up later" and
  // "Continue" to just "Done".
  if (v.buttons != shownButtons_) {
    shownButtons_ = v.buttons;
    auto* row = static_cast<QHBoxLayout*>(buttons_->layout());
    // takeAt(0) is repeated until the layout is empty. The widgets are deleted with deleteLater
    // because the pressed button's handler may still be running through pressed, the cubit, the
    // listener and render.
    while (QLayoutItem* item = row->takeAt(0)) {
      if (QWidget* w = item->widget()) w->deleteLater();
      delete item;
    }
    for (const std::string& label : v.buttons) {
      // "Set up later" gets the quiet style; "Done" and every other label get the filled style,
      // and their object names are voiceDoneButton or voiceContinueButton.
      const bool later = label == "Set up later";
      const QString name = later ? QStringLiteral("voiceSetUpLaterButton")
                                 : label == "Done" ? QStringLiteral("voiceDoneButton")
                                                   : QStringLiteral("voiceContinueButton");
      auto* b = wideButton(QString::fromStdString(label), name, !later, [this, label] { pressed(label); });
      b->setParent(buttons_);
      row->addWidget(b);
    }
  }
  // busy_ follows the cubit's busy flag on every redraw and is cleared before a finished state
  // leaves for "/".
  busy_.set(cubit_.state().busy);
  if (cubit_.state().finished) {
    busy_.set(false);
    GoCompat::go(this, "/");
  }
}

void SetUpVoiceScreen::pressed(const std::string& label) {
  // "Continue" pushes the next prompt only when pressContinue reports nextPrompt. Every other
  // label ends in updatePreferenceAndNavigate.
  if (label == "Continue") {
    if (cubit_.pressContinue() == SetUpVoiceCubit::Continue::nextPrompt)
      GoCompat::push(this, "/onboarding/voice-setup?step=" + std::to_string(cubit_.step() + 1));
    return;
  }
  cubit_.updatePreferenceAndNavigate();
}

void registerOnboardingScreens() {
  MyApp::registerScreen("UserPreferenceSelectionScreen", [](const RoutePage& page) -> QWidget* {
    // A step past the last question (a hand-made link) opens the first.
    int64_t step = argOf(page, "stepIndex");
    // Clamping keeps optionsForStep from throwing: with seven questions, stepIndex=9 or -1 opens
    // step 0.
    if (step < 0 || step >= static_cast<int64_t>(OnboardingOptionData::instance().onboardingPreferences.size())) step = 0;
    return new UserPreferenceSelectionScreen(step);
  });
  MyApp::registerScreen("SetUpVoiceIntroScreen", [](const RoutePage&) -> QWidget* { return new SetUpVoiceIntroScreen(); });
  MyApp::registerScreen("SetUpVoiceScreen", [](const RoutePage& page) -> QWidget* {
    // promptIndex is not clamped here, and a missing one reads as 0. Each screen gets a recorder
    // from VoiceSampleRecorder::create() and hands it to its cubit.
    return new SetUpVoiceScreen(argOf(page, "promptIndex"), VoiceSampleRecorder::create());
  });
}

}  // namespace norvo
