/*
 * Shared widget helpers. paintSvg draws a resource SVG either directly or through an offscreen
 * layer for tinting, and both SvgIconView and svgPixmap use it. The text helpers build TextStyle
 * values and apply them as font and palette, and RoundRectButton and the back button reuse them.
 * pressOnEnter adds one key filter per button. formatLanguageDisplay builds a language's label
 * from JSON entries.
 */
#include "ui_kit/widgets.h"

#include <QFile>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSvgRenderer>
#include <algorithm>

#include "ui_kit/ui_kit_colors.h"

namespace norvo {

namespace {
QString assetPath(const QString& name) { return QStringLiteral(":/assets/images/") + name + QStringLiteral(".svg"); }

// Draws the picture into `target`, scaled to fit and centred, tinted when a
// filter is given (the filter colour replaces every drawn pixel's colour and
// keeps its coverage).
void paintSvg(QPainter& painter, const QString& name, const QRectF& target, const std::optional<QColor>& filter) {
  // A missing asset returns before a renderer is built, so nothing is drawn.
  if (!QFile::exists(assetPath(name))) return;
  QSvgRenderer renderer(assetPath(name));
  if (!renderer.isValid() || target.isEmpty()) return;
  QSizeF picture = renderer.defaultSize();
  // A picture with no default size simply fills the target.
  if (picture.isEmpty()) picture = target.size();
  // Example: a 24 x 12 picture in a 48 x 48 target scales to 48 x 24 and is centred with its top
  // at y = 12.
  picture.scale(target.size(), Qt::KeepAspectRatio);
  const QRectF box(target.center() - QPointF(picture.width() / 2, picture.height() / 2), picture);
  if (!filter) {
    renderer.render(&painter, box);
    return;
  }
  // Taking the device's ratio makes the layer hold device pixels, so the tinted icon stays sharp
  // on scaled screens.
  const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // The size is kept at least 1 x 1, so a tiny box still gives a usable image.
  QImage layer((box.size() * dpr).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(dpr);
  layer.fill(Qt::transparent);
  {
    QPainter p(&layer);
    renderer.render(&p, QRectF(QPointF(0, 0), box.size()));
    // SourceIn keeps each pixel's coverage from the picture and takes its colour from the fill.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), box.size()), *filter);
  }
  painter.drawImage(box.topLeft(), layer);
}
}  // namespace

void applyTextStyle(QWidget* view, const TextStyle& style) {
  QFont f = style.font();
  view->setFont(f);
  // Without a colour the palette is untouched. With one, the three roles cover labels, buttons and
  // text inputs alike.
  if (style.color) {
    QPalette pal = view->palette();
    pal.setColor(QPalette::WindowText, *style.color);
    pal.setColor(QPalette::ButtonText, *style.color);
    pal.setColor(QPalette::Text, *style.color);
    view->setPalette(pal);
  }
}

SvgIconView::SvgIconView(const QString& name, int height, int width, std::optional<QColor> colorFilter,
                         QWidget* parent)
    : QWidget(parent), name_(name), colorFilter_(std::move(colorFilter)) {
  // The constructor takes height before width, but setFixedSize takes width first.
  setFixedSize(width, height);
  setAttribute(Qt::WA_TranslucentBackground);
}

bool SvgIconView::isValidAsset() const { return QFile::exists(assetPath(name_)); }

void SvgIconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintSvg(painter, name_, QRectF(rect()), colorFilter_);
}

SvgIconView* svgIcon(const QString& name, int height, int width, std::optional<QColor> colorFilter) {
  return new SvgIconView(name, height, width, std::move(colorFilter));
}

QPixmap svgPixmap(const QString& name, QSize size, std::optional<QColor> colorFilter, qreal devicePixelRatio) {
  if (!QFile::exists(assetPath(name)) || size.isEmpty()) return {};
  // The pixmap holds device pixels: size 22 at ratio 2 gives 44 x 44, which still draws as 22
  // logical px.
  QPixmap pixmap(size * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  paintSvg(painter, name, QRectF(QPointF(0, 0), QSizeF(size)), colorFilter);
  return pixmap;
}

TextStyle montTextStyle() { return interTextStyle(Qt::white, QStringLiteral("Mont"), 400, 14); }

TextStyle interTextStyle(const QColor& color, const QString& fontFamily, int weight, double size) {
  TextStyle s;
  s.family = fontFamily;
  s.weight = weight;
  s.size = size;
  s.color = color;
  return s;
}

namespace {
QLabel* styledText(const QString& text, const TextStyle& style, std::optional<Qt::Alignment> align) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (align) label->setAlignment(*align);
  applyTextStyle(label, style);
  return label;
}
}  // namespace

QLabel* montText(const QString& text) { return styledText(text, montTextStyle(), std::nullopt); }

QLabel* interMediumText(const QString& text, const QColor& color, double size, std::optional<Qt::Alignment> textAlign) {
  return styledText(text, interTextStyle(color, QStringLiteral("InterMedium"), 500, size), textAlign);
}

QLabel* interText(const QString& text, const QColor& color, double fontSize, std::optional<Qt::Alignment> textAlign) {
  return styledText(text, interTextStyle(color, QStringLiteral("Inter"), 400, fontSize), textAlign);
}

namespace {

// Watches one button, which owns it.
class EnterPresses final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Any other event is passed on untouched.
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // The keypad flag is allowed so that the keypad's Enter works; Shift, Ctrl and other modifier
    // combinations are left to the button.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !button->isEnabled()) return false;
    // Auto-repeats are consumed without clicking, so holding the key presses the button once.
    if (!key->isAutoRepeat()) button->click();
    return true;
  }
};

}  // namespace

void pressOnEnter(QAbstractButton* button) {
  static constexpr const char* kMark = "norvoPressOnEnter";
  // The mark stops a second filter from being installed, which would otherwise click twice for one
  // key press.
  if (!button || button->property(kMark).toBool()) return;
  button->setProperty(kMark, true);
  // The filter is parented to the button and is deleted with it.
  button->installEventFilter(new EnterPresses(button));
}

QToolButton* backArrowButton(QWidget* parent) {
  constexpr int kTarget = 48;
  constexpr int kArrow = 22;
  auto* back = new QToolButton(parent);
  back->setObjectName(QStringLiteral("backButton"));
  back->setToolTip(QStringLiteral("Back"));
  back->setCursor(Qt::PointingHandCursor);
  back->setFixedSize(kTarget, kTarget);
  back->setIconSize(QSize(kArrow, kArrow));
  back->setAutoRaise(true);
  pressOnEnter(back);
  // Drawn sharp on screens scaled above 1.
  const qreal dpr = parent ? parent->devicePixelRatioF() : 1.0;
  // Rendered at a ratio of at least 2, so even on a ratio-1 parent the arrow is a 44 x 44 pixmap.
  back->setIcon(QIcon(svgPixmap(QStringLiteral("ic_back"), QSize(kArrow, kArrow), std::nullopt, std::max<qreal>(dpr, 2))));
  back->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 24px; background: transparent; }"
                                     "QToolButton:hover { background: #F1F2F4; }"
                                     "QToolButton:pressed { background: #E6E7EA; }"));
  return back;
}

QLabel* titleBarText(const QString& title, QWidget* parent) {
  auto* label = interMediumText(title, ui_kit_colors::kPrimaryText, 14, Qt::AlignCenter);
  label->setParent(parent);
  label->setWordWrap(false);
  QFont f = label->font();
  // Overrides the weight 500 set by interMediumText.
  f.setWeight(QFont::DemiBold);
  label->setFont(f);
  // A long title gives way rather than widening the window.
  label->setMinimumWidth(0);
  // Ignored horizontally, so the label's text width never raises the layout's minimum width.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

void applyThinScrollBars(QAbstractScrollArea* area) {
  static const QString kStyle = QStringLiteral(
      "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 2px 2px 0; border: none; }"
      "QScrollBar::handle:vertical { background: rgba(21, 39, 45, 0.22); border-radius: 3px; min-height: 32px;"
      " margin: 0 1px; }"
      "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed { background: rgba(21, 39, 45, 0.45); }"
      "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0 2px 2px 2px; border: none; }"
      "QScrollBar::handle:horizontal { background: rgba(21, 39, 45, 0.22); border-radius: 3px; min-width: 32px;"
      " margin: 1px 0; }"
      "QScrollBar::handle:horizontal:hover, QScrollBar::handle:horizontal:pressed { background: rgba(21, 39, 45, 0.45); }"
      "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
      "QScrollBar::add-page, QScrollBar::sub-page { background: none; }");
  // Set on the scroll bars themselves, so the area's own style sheet does not have to carry these
  // rules.
  area->verticalScrollBar()->setStyleSheet(kStyle);
  area->horizontalScrollBar()->setStyleSheet(kStyle);
}

QScrollArea* transparentScrollArea(QWidget* parent, QWidget* child) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  // The child follows the viewport's width; with the horizontal bar off, wide content wraps or
  // shrinks instead of scrolling sideways.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The second selector reaches the viewport and the widget it holds, so both show the parent's
  // background.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  applyThinScrollBars(scroll);
  scroll->setWidget(child);
  return scroll;
}

RoundRectButton::RoundRectButton(const QString& label, std::function<void()> onPressed, const QColor& backgroundColor,
                                 const QColor& borderColor, const QColor& labelColor, QWidget* parent)
    : QPushButton(label, parent) {
  setMinimumSize(172, 48);
  // Expands horizontally to fill its row, but keeps a fixed height.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  pressOnEnter(this);
  applyTextStyle(this, interTextStyle(labelColor, QStringLiteral("InterMedium"), 500, 16));
  // No elevation and no press overlay: the same colours in every state.
  setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 1px solid %2; border-radius: 24px;"
                               " color: %3; padding: 0 16px; }")
                    .arg(backgroundColor.name(QColor::HexArgb), borderColor.name(QColor::HexArgb),
                         labelColor.name(QColor::HexArgb)));
  // The callback is moved into the handler; a null callback connects nothing.
  if (onPressed) connect(this, &QPushButton::clicked, this, [cb = std::move(onPressed)] { cb(); });
}

QString formatLanguageDisplay(const QString& name, const Json& languages) {
  try {
    // Anything that is not a non-empty array gives `name` back.
    if (!languages.is_array() || languages.empty()) return name;
    const std::string wanted = name.toStdString();
    for (const auto& entry : languages) {
      if (!entry.is_object()) continue;
      auto english = entry.find("english");
      // Only an entry whose "english" string equals `name` exactly is used; other entries are
      // skipped.
      if (english == entry.end() || !english->is_string() || english->get<std::string>() != wanted) continue;
      auto native = entry.find("native");
      // A "native" value that is neither a string nor null gives `name` back.
      if (native != entry.end() && !native->is_null() && !native->is_string()) return name;
      const QString en = QString::fromStdString(english->get<std::string>());
      const QString nat =
          native == entry.end() || native->is_null() ? QString() : QString::fromStdString(native->get<std::string>());
      if (en == nat) return en + QStringLiteral(" - ") + nat;
      if (en == QLatin1String("Hindi")) return en + QStringLiteral(" (") + nat + QStringLiteral(")");
      if (en == QLatin1String("Arabic") || en == QLatin1String("Urdu")) return en + QStringLiteral(" - ") + nat;
      // The usual order is native first: for example, "Francais" and "French" give "Francais -
      // French"; Hindi instead gives "Hindi (<native>)".
      return nat + QStringLiteral(" - ") + en;
    }
  } catch (...) {
  }
  // Reached when no entry matches, or after the catch-all above has swallowed an error.
  return name;
}

}  // namespace norvo
