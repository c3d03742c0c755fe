/*
 * Implements the views the onboarding pages share. The voice picture paints four centred SVG
 * layers chosen by layersOf, and scales only its centre layer with a looping animation while the
 * picture is recordPulsing. The option row is a flat button whose label and check icons ignore the
 * mouse, so every click reaches the button; selecting it swaps the two icons and its style sheet.
 * centredColumn wraps a page in margins and side stretches. BusyIndicator shows or hides the
 * app-wide activity indicator only when its state changes.
 */
#include "presentation/onboarding/onboarding_widgets.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui_kit/activity_indicator.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {

// Resource names of the four layers, from largest to smallest.
struct Layers {
  const char* outer;
  const char* middle;
  const char* centre;
  const char* dot;
};

// `record` breaks out to the final return, which reuses the outer circle as the centre layer.
Layers layersOf(VoicePicture p) {
  switch (p) {
    case VoicePicture::recordPulsing:
      return {"record_circle_4", "record_circle_3", "record_circle_2", "record_circle_1"};
    case VoicePicture::done:
      return {"record_circle_4", "record_circle_3", "record_circle_done", "record_circle_done_check"};
    case VoicePicture::failed:
      return {"record_circle_red_4", "record_circle_red_3", "record_circle_failed", "record_circle_failed_cross"};
    case VoicePicture::record:
      break;
  }
  return {"record_circle_4", "record_circle_3", "record_circle_4", "record_circle_1"};
}

}  // namespace

VoicePictureView::VoicePictureView(QWidget* parent) : QWidget(parent) {
  setFixedSize(kSize, kSize);
  // 0.9 -> 1.1 -> 0.9, 600 ms each way, eased in and out, for as long as
  // it is shown.
  pulse_.setDuration(1200);
  pulse_.setStartValue(0.9);
  pulse_.setKeyValueAt(0.5, 1.1);
  pulse_.setEndValue(0.9);
  pulse_.setLoopCount(-1);
  // paintEvent reads the stored scale_; update() asks for a repaint on every animation step.
  connect(&pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    scale_ = v.toDouble();
    update();
  });
  // Each half follows the in-out curve on its own.
  pulse_.setEasingCurve([] {
    QEasingCurve c(QEasingCurve::Linear);
    // Worked example: at t = 0.25 the first half runs at 0.5, where InOutSine gives 0.5, so the
    // result is 0.25. At t = 0.75 the result is 0.5 + 0.25 = 0.75. Each leg therefore starts and
    // ends slowly around the key value at 0.5.
    c.setCustomType([](qreal t) {
      const QEasingCurve half(QEasingCurve::InOutSine);
      return t < 0.5 ? half.valueForProgress(t * 2) / 2 : 0.5 + half.valueForProgress((t - 0.5) * 2) / 2;
    });
    return c;
  }());
}

void VoicePictureView::setPicture(VoicePicture picture) {
  picture_ = picture;
  if (picture == VoicePicture::recordPulsing) {
    // The running check keeps repeated calls from restarting the loop at 0.9.
    if (pulse_.state() != QAbstractAnimation::Running) pulse_.start();
  } else {
    pulse_.stop();
    // Puts the scale back to neutral once the pulse stops.
    scale_ = 1.0;
  }
  update();
}

void VoicePictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const Layers l = layersOf(picture_);
  const qreal dpr = devicePixelRatioF();
  auto draw = [&](const char* name, double size) {
    // For a 120 px widget, rect().center() is (59, 59), so the +1 moves the box onto the true
    // centre at 60. A 96 px layer then spans 12 to 108.
    const QRectF box(rect().center().x() + 1 - size / 2, rect().center().y() + 1 - size / 2, size, size);
    // The pixmap is requested at the rounded-up size and the screen's pixel ratio. For example, a
    // pulsing centre at 1.1 is 70.4 px, so a 71 px pixmap is drawn into a 70.4 px box.
    const QPixmap pm = svgPixmap(QString::fromLatin1(name), QSize(int(std::ceil(size)), int(std::ceil(size))),
                                 std::nullopt, dpr);
    // A layer whose pixmap comes back null is skipped rather than drawn.
    if (!pm.isNull()) p.drawPixmap(box, pm, QRectF(QPointF(0, 0), pm.size()));
  };
  draw(l.outer, 120);
  draw(l.middle, 96);
  // Only the centre layer follows the animation, and only while the picture pulses.
  draw(l.centre, picture_ == VoicePicture::recordPulsing ? 64 * scale_ : 64);
  draw(l.dot, 20);
}

OnboardingOptionRow::OnboardingOptionRow(const QString& label, QWidget* parent) : QPushButton(parent) {
  setCursor(Qt::PointingHandCursor);
  pressOnEnter(this);
  setMinimumHeight(52);
  setFlat(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  label_ = new QLabel(label, this);
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Inter, as every other text of the screens; the style sheet below sets
  // only colours and the frame, so this font holds.
  applyTextStyle(label_, interTextStyle(ui_kit_colors::kPrimaryText, QStringLiteral("Inter"), 400, 15));
  check_ = svgIcon(QStringLiteral("icon_check"), 24, 24);
  checkSelected_ = svgIcon(QStringLiteral("icon_check_selected"), 24, 24);
  // Both icons become children of the row and let clicks pass through to the button.
  for (QWidget* w : {static_cast<QWidget*>(check_), static_cast<QWidget*>(checkSelected_)}) {
    w->setParent(this);
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  row->addWidget(label_, 1);
  row->addWidget(check_);
  row->addWidget(checkSelected_);
  // Applies the unselected icon and style at construction.
  setSelected(false);
}

void OnboardingOptionRow::setSelected(bool selected) {
  selected_ = selected;
  check_->setVisible(!selected);
  checkSelected_->setVisible(selected);
  // The QLabel rule keeps the label text transparent and borderless inside the framed button in
  // both states.
  setStyleSheet(selected ? QStringLiteral("QPushButton{background:#F1F3F6;border:1px solid #15272D;border-radius:12px;}"
                                          "QLabel{color:#15272D;background:transparent;border:none;}")
                         : QStringLiteral("QPushButton{background:#FFFFFF;border:1px solid #E4E6EB;border-radius:12px;}"
                                          "QLabel{color:#15272D;background:transparent;border:none;}"));
}

QString OnboardingOptionRow::label() const { return label_->text(); }

QVBoxLayout* centredColumn(QWidget* screen, int maxWidth) {
  auto* outer = new QHBoxLayout(screen);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* column = new QWidget(screen);
  column->setObjectName(QStringLiteral("onboardingColumn"));
  column->setMaximumWidth(maxWidth);
  // The stretches sit either side of the column at a ratio of 1 to 100. Once the column reaches
  // maxWidth, the extra width goes to the stretches, which keeps the column centred.
  outer->addStretch(1);
  outer->addWidget(column, 100);
  outer->addStretch(1);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  return layout;
}

void BusyIndicator::set(bool busy) {
  // Ignoring repeated values means every showLoading is paired with a single hideLoading.
  if (busy == shown_) return;
  if (busy) {
    // If the context widget is already gone, nothing is shown and shown_ stays false.
    if (!context_) return;
    ActivityIndicator::showLoading(context_);
  } else {
    ActivityIndicator::hideLoading();
  }
  shown_ = busy;
}

}  // namespace norvo
