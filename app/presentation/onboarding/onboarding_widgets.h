#pragma once
// Views the onboarding screens share: the layered record / done / failed
// picture with its pulsing centre, an option row of the questionnaire, the
// centred column the screens lay out in, and the busy indicator shown and
// taken away exactly once per busy stretch.

#include <QPointer>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWidget>

#include "presentation/onboarding/set_up_voice_cubit.h"

class QLabel;
class QVBoxLayout;

namespace norvo {

class SvgIconView;

// The four centred layers of a voice picture (120, 96, 64 and 20 px); the
// 64 px centre scales between 0.9 and 1.1 while it pulses.
class VoicePictureView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 120;
  explicit VoicePictureView(QWidget* parent = nullptr);
  void setPicture(VoicePicture picture);
  VoicePicture picture() const { return picture_; }
  bool isPulsing() const { return pulse_.state() == QAbstractAnimation::Running; }
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  VoicePicture picture_ = VoicePicture::record;
  QVariantAnimation pulse_;
  double scale_ = 1.0;
};

// One answer of a question: its text, and at its end the check picture,
// filled while the option is chosen (the row is tinted then).
class OnboardingOptionRow : public QPushButton {
  Q_OBJECT
 public:
  OnboardingOptionRow(const QString& label, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  QString label() const;

 private:
  QLabel* label_;
  SvgIconView* check_;
  SvgIconView* checkSelected_;
  bool selected_ = false;
};

// The screens' body: a column at most `maxWidth` wide, centred in `screen`.
QVBoxLayout* centredColumn(QWidget* screen, int maxWidth = 440);

// The busy indicator over `context`'s window, shown at most once at a time.
class BusyIndicator {
 public:
  explicit BusyIndicator(QWidget* context) : context_(context) {}
  ~BusyIndicator() { set(false); }
  void set(bool busy);

 private:
  QPointer<QWidget> context_;
  bool shown_ = false;
};

}  // namespace norvo
