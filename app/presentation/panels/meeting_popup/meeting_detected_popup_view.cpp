/*
 * Turns the bridge's snapshot of a detected meeting into the popup card and sends presses back to
 * the bridge. The constructor builds fixed widgets once: the texts, a close button, and four named
 * buttons that start hidden. meetingPopupContent maps each snapshot to texts and a button list.
 * rebuild applies that content, and place lays it out. geometryFor is the single source of
 * positions for placing, painting and the height reported to the bridge. After each rebuild, on
 * the next event-loop turn, the view reports its height and acknowledges the snapshot's sequence
 * number.
 */
#include "presentation/panels/meeting_popup/meeting_detected_popup_view.h"

#include <QPainter>
#include <QTimer>
#include <algorithm>

#include "presentation/panels/common/panel_button.h"
#include "presentation/panels/common/panel_paint.h"
#include "presentation/panels/common/round_icon_button.h"

namespace norvo {

namespace {

constexpr int kPadding = 16;
constexpr int kMarkSize = 22;
constexpr int kMarkGap = 10;
constexpr int kCloseSize = 28;
constexpr int kCloseGap = 10;
constexpr int kTitleTop = 5;  // centres the title's first line on the close button
constexpr int kSubtitleGap = 2;
constexpr int kHeadlineGap = 12;
constexpr int kButtonsGap = 16;
constexpr int kButtonSpacing = 8;

const QColor kSurface(0x1B, 0x1D, 0x21);
const QColor kWhite(0xFF, 0xFF, 0xFF);

QString textOr(const std::optional<std::string>& text, const QString& fallback) {
  // A missing text and an empty text both fall back.
  return text && !text->empty() ? QString::fromStdString(*text) : fallback;
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

panels::PanelButton::Look primaryLook() {
  // The fields, in Look order, are: fill, hover fill, text colour, font, icon, icon size, max
  // lines and padding. The primary button carries the "mic" icon on one line.
  return {QColor(0xF2, 0xF3, 0xF5), QColor(0xFF, 0xFF, 0xFF), QColor(0x11, 0x13, 0x16),
          panels::panelFont(14, QFont::DemiBold), QStringLiteral("mic"), 16, 1, 12};
}

panels::PanelButton::Look ghostLook() {
  // Ghost buttons have translucent white fills, no icon, and labels of up to two lines.
  return {panels::withAlpha(kWhite, 0x1F), panels::withAlpha(kWhite, 0x33), kWhite,
          panels::panelFont(14, QFont::Medium), QString(), 16, 2, 12};
}

}  // namespace

MeetingPopupContent meetingPopupContent(const MeetingDetectedSnapshot& s) {
  MeetingPopupContent c;
  c.title = textOr(s.title, QStringLiteral("Meeting Detected"));
  c.subtitle = textOr(s.subtitle, QString());
  // Without its own headline text, the headline is the app name.
  c.headline = textOr(s.bigText, QString::fromStdString(s.appName));
  // With showButton off, the button list stays empty, and geometryFor lays out no button row.
  if (!s.showButton) return c;
  const QString primary = textOr(s.buttonLabel, QStringLiteral("Record Audio"));
  // The second button runs the secondary action only when an action id is present; otherwise it
  // dismisses.
  const PopupPress secondaryPress = s.secondaryActionId ? PopupPress::secondary : PopupPress::dismiss;
  const bool second = nonEmpty(s.secondaryButtonLabel);
  const bool third = nonEmpty(s.tertiaryButtonLabel);
  c.buttons.push_back({QStringLiteral("primaryButton"), primary, true, PopupPress::takeNotes});
  if (second) {
    // With a secondary label only, primary and secondary are stacked. With both a secondary and a
    // tertiary label, three buttons share a row. Without a secondary label, the primary and "Skip"
    // share a row, and any tertiary label is ignored.
    c.layout = third ? PopupButtonLayout::tripleRow : PopupButtonLayout::stacked;
    c.buttons.push_back(
        {QStringLiteral("secondaryButton"), QString::fromStdString(*s.secondaryButtonLabel), false, secondaryPress});
    if (third)
      c.buttons.push_back({QStringLiteral("tertiaryButton"), QString::fromStdString(*s.tertiaryButtonLabel), false,
                           PopupPress::tertiary});
  } else {
    c.layout = PopupButtonLayout::pairRow;
    c.buttons.push_back({QStringLiteral("skipButton"), QStringLiteral("Skip"), false, PopupPress::dismiss});
  }
  return c;
}

MeetingDetectedPopupView::MeetingDetectedPopupView(std::shared_ptr<MeetingDetectedPopupBridge> bridge,
                                                   QWidget* parent)
    : QWidget(parent), bridge_(std::move(bridge)) {
  setObjectName(QStringLiteral("meetingDetectedPopupView"));
  setAutoFillBackground(false);
  card_ = new QWidget(this);
  card_->setObjectName(QStringLiteral("alertCard"));
  title_ = new panels::PanelText(QStringLiteral("popupTitle"), panels::panelFont(14, QFont::DemiBold), kWhite, 1,
                                 card_);
  subtitle_ = new panels::PanelText(QStringLiteral("popupSubtitle"), panels::panelFont(12),
                                    panels::withAlpha(kWhite, 0xB3), 3, card_);
  headline_ = new panels::PanelText(QStringLiteral("popupHeadline"), panels::panelFont(20, QFont::Bold), kWhite, 2,
                                    card_);
  close_ = new panels::RoundIconButton(
      QStringLiteral("dismissButton"),
      {kCloseSize, panels::withAlpha(kWhite, 0x14), QStringLiteral("close"), 14, panels::withAlpha(kWhite, 0xCC),
       QColor(255, 255, 255, 0x1A)},
      card_);
  // The close button always dismisses, whatever the content.
  connect(close_, &QAbstractButton::clicked, this, [this] { bridge_->dismiss(); });
  // The four buttons are created once and reused; rebuild only changes their text and visibility.
  for (const char* name : {"primaryButton", "secondaryButton", "tertiaryButton", "skipButton"}) {
    const QString objectName = QString::fromLatin1(name);
    auto* button = new panels::PanelButton(
        objectName, objectName == QLatin1String("primaryButton") ? primaryLook() : ghostLook(), card_);
    button->hide();
    // What a button does is looked up when it is pressed, from the alert on
    // show then.
    connect(button, &QAbstractButton::clicked, this, [this, objectName] {
      for (const auto& entry : content_.buttons)
        if (entry.objectName == objectName) press(entry.press);
    });
    buttons_.push_back(button);
  }
  // The bridge can ask for a fresh height at any time. The destructor clears both this callback
  // and the listener, so the bridge cannot call into a destroyed view.
  bridge_->setMeasureCallback([this] { measureAndReport(); });
  listener_ = bridge_->snapshot.addListener([this](const MeetingDetectedSnapshot& s) { rebuild(s); });
  // The current snapshot is applied at once, so the view is filled before the first change
  // arrives.
  rebuild(bridge_->snapshot.value());
}

MeetingDetectedPopupView::~MeetingDetectedPopupView() {
  bridge_->snapshot.removeListener(listener_);
  bridge_->setMeasureCallback({});
}

int MeetingDetectedPopupView::cardWidth() const {
  // Until the widget has been resized, or while its width is 0, layout assumes kMeetingPopupWidth,
  // so a height can be measured before the popup is shown.
  return testAttribute(Qt::WA_Resized) && width() > 0 ? width() : kMeetingPopupWidth;
}

MeetingPopupGeometry MeetingDetectedPopupView::geometryFor(int width) const {
  MeetingPopupGeometry g;
  const int inner = width - 2 * kPadding;
  // The mark is centred vertically on the close button: (28 - 22) / 2 = 3 pixels below the top
  // padding.
  g.mark = QRect(kPadding, kPadding + (kCloseSize - kMarkSize) / 2, kMarkSize, kMarkSize);
  g.close = QRect(width - kPadding - kCloseSize, kPadding, kCloseSize, kCloseSize);
  const int textLeft = kPadding + kMarkSize + kMarkGap;
  // For example, at width 360 the close button's left edge is 360 - 16 - 28 = 316, the text starts
  // at 16 + 22 + 10 = 48, and the text width is 316 - 10 - 48 = 258.
  const int textWidth = std::max(1, g.close.left() - kCloseGap - textLeft);
  g.title = QRect(textLeft, kPadding + kTitleTop, textWidth, panels::linesHeight(1, title_->textFont()));
  int headerBottom = g.close.bottom() + 1;
  int textBottom = g.title.bottom() + 1;
  if (!content_.subtitle.isEmpty()) {
    g.subtitle = QRect(textLeft, textBottom + kSubtitleGap, textWidth, subtitle_->heightFor(textWidth));
    textBottom = g.subtitle.bottom() + 1;
  }
  // The headline starts below whichever is lower: the header row or the title and subtitle column.
  int y = std::max(headerBottom, textBottom);
  if (!content_.headline.isEmpty()) {
    g.headline = QRect(kPadding, y + kHeadlineGap, inner, headline_->heightFor(inner));
    y = g.headline.bottom() + 1;
  }
  if (!content_.buttons.empty()) {
    y += kButtonsGap;
    auto buttonFor = [&](const PopupButtonEntry& entry) {
      for (auto* b : buttons_)
        if (b->objectName() == entry.objectName) return b;
      return buttons_.front();
    };
    if (content_.layout == PopupButtonLayout::stacked) {
      for (const auto& entry : content_.buttons) {
        const int h = buttonFor(entry)->heightFor(inner);
        g.buttons.push_back(QRect(kPadding, y, inner, h));
        y += h + kButtonSpacing;
      }
      // This takes back the spacing added after the last stacked button.
      y -= kButtonSpacing;
    } else {
      // One row of equal widths and heights: the tallest label sets the row.
      const int n = static_cast<int>(content_.buttons.size());
      const int each = (inner - (n - 1) * kButtonSpacing) / n;
      // Widths stay equal; a pixel left over by the division goes to the sides.
      const int start = kPadding + (inner - (n * each + (n - 1) * kButtonSpacing)) / 2;
      int h = 0;
      for (const auto& entry : content_.buttons) h = std::max(h, buttonFor(entry)->heightFor(each));
      for (int i = 0; i < n; ++i) g.buttons.push_back(QRect(start + i * (each + kButtonSpacing), y, each, h));
      y += h;
    }
  }
  g.height = y + kPadding;
  return g;
}

void MeetingDetectedPopupView::rebuild(const MeetingDetectedSnapshot& snapshot) {
  content_ = meetingPopupContent(snapshot);
  title_->setText(content_.title);
  subtitle_->setText(content_.subtitle);
  headline_->setText(content_.headline);
  for (auto* button : buttons_) {
    const auto found = std::find_if(content_.buttons.begin(), content_.buttons.end(),
                                   [&](const PopupButtonEntry& s) { return s.objectName == button->objectName(); });
    // Buttons missing from the content are hidden. A shown button's position comes from its index
    // in the content, not from its place in buttons_.
    if (found == content_.buttons.end()) {
      button->hide();
    } else {
      button->setText(found->label);
      button->show();
    }
  }
  place();
  // After the frame in which the new card is laid out: its height, then the
  // acknowledgement of the state.
  const int64_t seq = snapshot.stateSeq;
  // The zero-delay timer runs after the events already queued, including this layout. Each
  // snapshot's timer acknowledges its own sequence number, and Qt drops the timer if the view is
  // destroyed first.
  QTimer::singleShot(0, this, [this, seq] {
    measureAndReport();
    bridge_->stateApplied(seq);
  });
}

void MeetingDetectedPopupView::place() {
  const MeetingPopupGeometry g = geometryFor(cardWidth());
  card_->setGeometry(0, 0, cardWidth(), g.height);
  title_->setGeometry(g.title);
  subtitle_->setVisible(!g.subtitle.isEmpty());
  subtitle_->setGeometry(g.subtitle);
  headline_->setVisible(!g.headline.isEmpty());
  headline_->setGeometry(g.headline);
  close_->move(g.close.topLeft());
  // Each geometry rectangle pairs with the content entry at the same index, and through that
  // entry's name with the matching widget.
  for (size_t i = 0; i < content_.buttons.size() && i < g.buttons.size(); ++i) {
    for (auto* b : buttons_)
      if (b->objectName() == content_.buttons[i].objectName) b->setGeometry(g.buttons[i]);
  }
  // The minimum height keeps the parent from squeezing the view below the card's content.
  setMinimumHeight(g.height);
  update();
}

void MeetingDetectedPopupView::measureAndReport() {
  bridge_->reportHeight(static_cast<double>(geometryFor(cardWidth()).height));
}

void MeetingDetectedPopupView::press(PopupPress press) {
  switch (press) {
    case PopupPress::takeNotes: bridge_->takeNotes(); break;
    case PopupPress::secondary: bridge_->secondaryAction(); break;
    case PopupPress::tertiary: bridge_->tertiaryAction(); break;
    case PopupPress::dismiss: bridge_->dismiss(); break;
  }
}

void MeetingDetectedPopupView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A new width can change line breaks and heights, so everything is placed again.
  place();
}

void MeetingDetectedPopupView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), kSurface);
  const MeetingPopupGeometry g = geometryFor(cardWidth());
  // The mark is drawn at the rectangle geometryFor gives, so it stays aligned with the close
  // button and the title.
  panels::paintIcon(painter, QStringLiteral("norvo-circle"), g.mark, kWhite);
}

}  // namespace norvo
