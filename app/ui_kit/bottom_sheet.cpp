/*
 * Builds the modal bottom sheet as an OverlayRoute over a window, and the confirmation content
 * that goes inside it, then wires the AI processing notice through both. openBottomSheetOverlay
 * wraps a child in a BottomSheetRoute that sizes the sheet to the child, keeps the focus inside it
 * and finishes with a result. overlayBottomSheetConfirmation puts a ConfirmationDialogContent
 * holding an AIProcessingNoticeBody into such a sheet, and its two buttons finish the route with
 * true or false. The notice's provider links go through a process-wide LinkOpener that stays empty
 * until setLinkOpener fills it.
 */
#include "ui_kit/bottom_sheet.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "support/logging.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {
const QColor kSheetBarrier(0, 0, 0, 0x8A);
// The least barrier kept above the sheet: in a 600 px window, a child wanting 700 px gets 544 px
// placed from y 56, so there is always barrier left to click.
constexpr int kTopGap = 56;

// Plain text keeps markup in the caller's text from being rendered. Letter spacing is set on the
// styled font only when it is non-zero, so 0 keeps the style's own spacing.
QLabel* styledLabel(const QString& text, const TextStyle& style, double letterSpacing, Qt::Alignment align) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(align);
  applyTextStyle(label, style);
  if (letterSpacing != 0) {
    QFont f = label->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    label->setFont(f);
  }
  return label;
}

TextStyle noticeStyle(const QColor& color, int weight, double size) {
  return interTextStyle(color, QStringLiteral("Inter"), weight, size);
}

// One opener for the whole process, empty until setLinkOpener stores one.
AIProcessingNoticeBody::LinkOpener& linkOpener() {
  static AIProcessingNoticeBody::LinkOpener opener;
  return opener;
}
}  // namespace

// ---- sheet ----

BottomSheetRoute::BottomSheetRoute(QWidget* window, QWidget* child)
    : OverlayRoute(window, kSheetBarrier), child_(child) {
  setObjectName(QStringLiteral("bottomSheet"));
  setBarrierDismissible(true);
  sheet_ = new QFrame(this);
  sheet_->setObjectName(QStringLiteral("bottomSheetCard"));
  sheet_->setStyleSheet(QStringLiteral(
      "#bottomSheetCard { background: white; border-top-left-radius: 16px; border-top-right-radius: 16px; }"));
  // A tall sheet scrolls, and some barrier always shows above it to close it by.
  auto* scroll = transparentScrollArea(sheet_, child_);
  auto* layout = new QVBoxLayout(sheet_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
  // Not a stop of its own for Tab: it scrolls the control that takes the
  // focus into view instead.
  scroll->setFocusPolicy(Qt::NoFocus);
  // Watched so that a resize of the window places the sheet again (see eventFilter).
  if (window) window->installEventFilter(this);
  place();
  sheet_->show();
  // The route took the focus; the sheet's answer is one key away.
  const QList<QWidget*> stops = tabStops();
  // A child with a focus proxy hands the focus on to it; otherwise the first Tab stop inside the
  // sheet takes it, and with no stops the focus stays where the route put it.
  if (child_->focusProxy())
    child_->setFocus(Qt::TabFocusReason);
  else if (!stops.isEmpty())
    stops.front()->setFocus(Qt::TabFocusReason);
}

QList<QWidget*> BottomSheetRoute::tabStops() const {
  QList<QWidget*> stops;
  // The window's whole chain is walked: the sheet's controls are in it in
  // the order Tab would visit them, wherever the chain put the sheet.
  int guard = 0;
  // The walk ends on coming back round to the route itself; the guard stops it after 10000 steps
  // should the chain never return.
  for (QWidget* w = nextInFocusChain(); w && w != this && guard < 10000; w = w->nextInFocusChain(), ++guard) {
    // Only enabled descendants that would be visible with the route and that accept Tab focus
    // count as stops.
    if (!isAncestorOf(w) || !w->isEnabled() || !w->isVisibleTo(this) || !(w->focusPolicy() & Qt::TabFocus)) continue;
    stops.append(w);
  }
  return stops;
}

bool BottomSheetRoute::focusNextPrevChild(bool next) {
  const QList<QWidget*> stops = tabStops();
  // With no control to go to, the focus stays on the sheet rather than
  // leaving for the screen below.
  if (stops.isEmpty()) return true;
  const qsizetype at = stops.indexOf(QApplication::focusWidget());
  const qsizetype n = stops.size();
  // Wraps in both directions: with 3 stops, Tab from index 2 goes to (2+1)%3 = 0, and Shift+Tab
  // from index 0 goes to (0+2)%3 = 2. When the focus is not on a stop, Tab starts at the first
  // stop and Shift+Tab at the last.
  const qsizetype to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
  stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void BottomSheetRoute::place() {
  const int w = width();
  // Height for width is tried first, so wrapped text gets the height it needs at the sheet's
  // width.
  const int wanted = child_->hasHeightForWidth() ? child_->heightForWidth(w) : child_->sizeHint().height();
  // Never negative: a window shorter than kTopGap gives the sheet zero height.
  const int h = std::max(0, std::min(wanted, height() - kTopGap));
  sheet_->setGeometry(0, height() - h, w, h);
}

// Any point outside the sheet's full rectangle counts as barrier.
bool BottomSheetRoute::onBarrier(const QPoint& pos) const { return !sheet_->geometry().contains(pos); }

bool BottomSheetRoute::eventFilter(QObject* watched, QEvent* event) {
  // The base filter's answer is passed on unchanged; the sheet is only re-placed after the base
  // filter has run.
  const bool result = OverlayRoute::eventFilter(watched, event);
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return result;
}

BottomSheetRoute* openBottomSheetOverlay(QWidget* context, QWidget* child) {
  QWidget* window = overlayWindowFor(context);
  // With no window the child would have no owner, so it is deleted here and the caller gets null.
  if (!window) {
    delete child;
    return nullptr;
  }
  // Once answered, the keyboard goes on from the control the sheet was
  // opened from (the route gives it back).
  return new BottomSheetRoute(window, child);
}

QCoro::Task<QVariant> showBottomSheetOverlay(QWidget* context, QWidget* child) {
  // Held through a QPointer, which turns null if the route is deleted while the task waits.
  QPointer<OverlayRoute> route = openBottomSheetOverlay(context, child);
  auto done = awaitRoute(route);
  co_return co_await std::move(done);
}

// ---- confirmation content ----

ConfirmationDialogContent::ConfirmationDialogContent(QWidget* icon, const QString& title, QWidget* body,
                                                     const QString& confirmLabel, const QString& cancelLabel,
                                                     std::function<void()> onConfirm, std::function<void()> onCancel,
                                                     QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("confirmationContent"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 32, 16, 32);
  column->setSpacing(0);
  if (icon) column->addWidget(icon, 0, Qt::AlignHCenter);
  column->addSpacing(24);
  // The title is 24 px at weight 500 with a line height of 1.33, and its letters are tightened by
  // 0.48 px.
  TextStyle titleStyle = noticeStyle(ui_kit_colors::kPrimaryText, 500, 24);
  titleStyle.height = 1.33;
  auto* titleLabel = styledLabel(title, titleStyle, -0.48, Qt::AlignHCenter);
  titleLabel->setObjectName(QStringLiteral("confirmationTitle"));
  column->addWidget(titleLabel);
  column->addSpacing(16);
  if (body) column->addWidget(body);
  column->addSpacing(24);

  // Both buttons keep a clear 2 px border that turns into the focus ring, so
  // taking the focus moves nothing.
  const QString ring = ui_kit_colors::kFocusRing.name();
  auto* confirm = new QPushButton(confirmLabel);
  // Kept for keyPressEvent, which presses it on a bare Return.
  confirm_ = confirm;
  confirm->setObjectName(QStringLiteral("confirmButton"));
  pressOnEnter(confirm);
  confirm->setMinimumHeight(48);
  confirm->setCursor(Qt::PointingHandCursor);
  applyTextStyle(confirm, noticeStyle(Qt::white, 500, 16));
  confirm->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: 2px solid transparent;"
                                        " border-radius: 24px; outline: none; }"
                                        "QPushButton:focus { border-color: %2; }")
                             .arg(ui_kit_colors::kPrimaryText.name(), ring));
  column->addWidget(confirm);
  column->addSpacing(8);
  auto* cancel = new QPushButton(cancelLabel);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  pressOnEnter(cancel);
  cancel->setFlat(true);
  cancel->setMinimumHeight(48);
  cancel->setCursor(Qt::PointingHandCursor);
  applyTextStyle(cancel, noticeStyle(ui_kit_colors::kSecondaryText, 500, 16));
  cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: 2px solid transparent;"
                                       " border-radius: 24px; padding: 0 16px; color: %1; outline: none; }"
                                       "QPushButton:focus { border-color: %2; }")
                            .arg(ui_kit_colors::kSecondaryText.name(), ring));
  column->addWidget(cancel, 0, Qt::AlignHCenter);
  // Focusing the content focuses the confirm button, which is what makes it the default answer.
  setFocusProxy(confirm);
  // Callbacks are connected only when given, so a button with an empty callback does nothing when
  // clicked.
  if (onConfirm) connect(confirm, &QPushButton::clicked, this, [cb = std::move(onConfirm)] { cb(); });
  if (onCancel) connect(cancel, &QPushButton::clicked, this, [cb = std::move(onCancel)] { cb(); });
}

void ConfirmationDialogContent::keyPressEvent(QKeyEvent* event) {
  // A focused button takes Return itself (pressOnEnter); anything else the
  // key reaches here from, the default answers.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // The keypad modifier is masked out so that the keypad's Enter counts too. Any other modifier,
  // or a disabled confirm button, sends the key on to QWidget.
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && confirm_->isEnabled()) {
    // Holding Return presses once: repeats are accepted but do not click again.
    if (!event->isAutoRepeat()) confirm_->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- the notice ----

AIProcessingNoticeBody::AIProcessingNoticeBody(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("aiProcessingNoticeBody"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  TextStyle paragraphStyle = noticeStyle(ui_kit_colors::kSecondaryText, 400, 16);
  paragraphStyle.height = 1.25;
  // The provider name fills both the href and the link text, so linkActivated hands back the
  // provider name, which openProviderPage then maps to a URL.
  const QString link = QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline;\">%1</a>");
  const QString primary = ui_kit_colors::kPrimaryText.name();
  auto* paragraph = new QLabel(
      QStringLiteral("To generate responses, Norvo securely sends your prompts and related content to our AI "
                     "processing provider (e.g. ") +
      link.arg(QStringLiteral("OpenAI"), primary) + QStringLiteral(", ") + link.arg(QStringLiteral("Groq"), primary) +
      QStringLiteral(")."));
  paragraph->setObjectName(QStringLiteral("noticeParagraph"));
  // Rich text is needed for the anchors to act as links at all.
  paragraph->setTextFormat(Qt::RichText);
  paragraph->setWordWrap(true);
  paragraph->setAlignment(Qt::AlignHCenter);
  paragraph->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // Tab goes between the sheet's two answers; a click on the paragraph still
  // gives it the focus for its links.
  paragraph->setFocusPolicy(Qt::ClickFocus);
  applyTextStyle(paragraph, paragraphStyle);
  QPointer<AIProcessingNoticeBody> self(this);
  // The page opens over this body's window, reached through the guarded pointer at the moment of
  // the click.
  connect(paragraph, &QLabel::linkActivated, this, [self](const QString& provider) {
    if (self) openProviderPage(self, provider);
  });
  column->addWidget(paragraph);
  column->addSpacing(8);
  auto* heading = styledLabel(QStringLiteral("Data sent may include:"), noticeStyle(ui_kit_colors::kPrimaryText, 600, 16), 0,
                              Qt::AlignLeft);
  column->addWidget(heading);
  column->addSpacing(4);
  // Each bullet is its own label, with 2 px of space under it.
  for (const char* line : {"• Text prompts you enter", "• Voice transcripts", "• Uploaded content"}) {
    column->addWidget(styledLabel(QString::fromUtf8(line), paragraphStyle, -0.32, Qt::AlignLeft));
    column->addSpacing(2);
  }
  column->addSpacing(8);
  auto* question = styledLabel(
      QStringLiteral("This data is used only to generate responses and is not used for advertising. Do you agree?"),
      paragraphStyle, -0.32, Qt::AlignHCenter);
  question->setObjectName(QStringLiteral("noticeQuestion"));
  column->addWidget(question);
}

QString AIProcessingNoticeBody::privacyPolicyUrl(const QString& provider) {
  if (provider == QLatin1String("OpenAI")) return QStringLiteral(NORVO_OPENAI_PRIVACY_URL);
  if (provider == QLatin1String("Groq")) return QStringLiteral(NORVO_GROQ_PRIVACY_URL);
  // Any other provider gets an empty URL, which openProviderPage treats as nothing to open.
  return {};
}

void AIProcessingNoticeBody::setLinkOpener(LinkOpener opener) { linkOpener() = std::move(opener); }

void AIProcessingNoticeBody::openProviderPage(QWidget* context, const QString& provider) {
  const QString url = privacyPolicyUrl(provider);
  if (url.isEmpty()) return;
  // An opener given as an empty function counts as no opener.
  if (linkOpener())
    linkOpener()(context, url, provider);
  else
    logLine("[UI] no link opener is installed; " + provider.toStdString() + "'s privacy page was not opened");
}

QCoro::Task<std::optional<bool>> overlayBottomSheetConfirmation(QWidget* context, QWidget* icon) {
  auto* wrapper = new QWidget();
  wrapper->setObjectName(QStringLiteral("confirmationWrapper"));
  auto* layout = new QVBoxLayout(wrapper);
  layout->setContentsMargins(0, 0, 0, 0);
  // The route exists only after the content: the callbacks read it later.
  auto routeHolder = std::make_shared<QPointer<BottomSheetRoute>>();
  auto give = [routeHolder](bool value) {
    return [routeHolder, value] {
      if (*routeHolder) (*routeHolder)->finish(value);
    };
  };
  auto* content = new ConfirmationDialogContent(icon, QStringLiteral("AI Processing Notice"), new AIProcessingNoticeBody(),
                                                QStringLiteral("I Agree"), QStringLiteral("Cancel"), give(true),
                                                give(false));
  layout->addWidget(content);
  // The sheet focuses its child: the focus goes on to "I Agree".
  wrapper->setFocusProxy(content);
  *routeHolder = openBottomSheetOverlay(context, wrapper);
  QPointer<OverlayRoute> asRoute = routeHolder->data();
  auto done = awaitRoute(asRoute);
  const QVariant result = co_await std::move(done);
  // An invalid result becomes nullopt; a button's value comes back as its bool.
  if (!result.isValid()) co_return std::nullopt;
  co_return result.toBool();
}

QCoro::Task<std::optional<bool>> DialogUtil::showAIProcessingNotice(QWidget* context) {
  auto task = overlayBottomSheetConfirmation(
      context, svgIcon(QStringLiteral("record_norvo"), 40, 40, ui_kit_colors::kPrimaryText));
  co_return co_await std::move(task);
}

}  // namespace norvo
