#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <algorithm>
#include <QSignalSpy>
#include <QTest>

#include "support/clock.h"
#include "ui_kit/fonts.h"
#include "ui_kit/snack_bars.h"
#include "ui_kit/widgets.h"
#include "ui_kit/custom_toast.h"
#include "presentation/auth/auth_landing_screen.h"
#include "presentation/auth/sign_in_widgets.h"
#include "presentation/onboarding/onboarding_widgets.h"

namespace norvo {
namespace {

TEST(LanguageLabel, Table) {
  const Json languages = Json::parse(R"([
    "not a map",
    {"english": "French", "native": "Français"},
    {"english": "Hindi", "native": "हिन्दी"},
    {"english": "Arabic", "native": "العربية"},
    {"english": "Urdu", "native": "اردو"},
    {"english": "English", "native": "English"},
    {"english": "Klingon"},
    {"english": "Broken", "native": 7},
    {"english": "French", "native": "second entry is never used"}
  ])");
  struct Case {
    const char* name;
    Json list;
    const char* label;
  };
  const Case cases[] = {
      {"French", languages, "Français - French"},
      {"Hindi", languages, "Hindi (हिन्दी)"},
      {"Arabic", languages, "Arabic - العربية"},
      {"Urdu", languages, "Urdu - اردو"},
      {"English", languages, "English - English"},
      {"Klingon", languages, " - Klingon"},  // no native name: the empty text
      {"Broken", languages, "Broken"},       // a native name that is not text
      {"German", languages, "German"},       // not in the list
      {"French", Json::array(), "French"},
      {"French", Json::object(), "French"},
      {"French", Json(), "French"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatLanguageDisplay(QString::fromUtf8(c.name), c.list), QString::fromUtf8(c.label)) << c.name;
}

TEST(AppFonts, ShippedFamiliesAnswerForTheNamesTheScreensUse) {
  const QStringList families = ensureAppFonts();
  EXPECT_TRUE(families.contains("Inter")) << families.join(",").toStdString();
  EXPECT_TRUE(families.contains(kMontStandIn)) << families.join(",").toStdString();
  EXPECT_EQ(ensureAppFonts(), families);  // a second call registers nothing more

  EXPECT_EQ(QFontInfo(interTextStyle(Qt::black, "Inter", 400, 14).font()).family(), "Inter");
  EXPECT_EQ(QFontInfo(interTextStyle(Qt::black, "InterMedium", 500, 14).font()).family(), "Inter");
  EXPECT_EQ(QFontInfo(montTextStyle().font()).family(), kMontStandIn);
}

TEST(TextStyles, OlderScreensStyles) {
  const TextStyle mont = montTextStyle();
  EXPECT_EQ(mont.family, "Mont");
  EXPECT_EQ(mont.size, 14);
  EXPECT_EQ(mont.weight, 400);
  EXPECT_EQ(mont.color, QColor(Qt::white));
  EXPECT_FALSE(mont.height);

  std::unique_ptr<QLabel> plain(interText("<b>x</b>"));
  EXPECT_EQ(plain->textFormat(), Qt::PlainText);  // outside text is never markup
  EXPECT_EQ(plain->font().pixelSize(), 20);
  EXPECT_EQ(plain->font().weight(), QFont::Normal);
  EXPECT_EQ(plain->palette().color(QPalette::WindowText), QColor(Qt::black));

  std::unique_ptr<QLabel> medium(interMediumText("m", Qt::red, 16, Qt::AlignRight));
  EXPECT_EQ(medium->font().family(), "InterMedium");
  EXPECT_EQ(medium->font().weight(), QFont::Medium);
  EXPECT_EQ(medium->alignment(), Qt::AlignRight);
  EXPECT_EQ(medium->palette().color(QPalette::WindowText), QColor(Qt::red));
}

TEST(SvgIcon, DrawsTheAssetTintedAndNothingForAMissingOne) {
  const QColor tint = QColor::fromRgba(0xFF15272D);
  const QImage drawn = svgPixmap("record_norvo", QSize(40, 40), tint).toImage();
  ASSERT_FALSE(drawn.isNull());
  int tinted = 0, other = 0;
  for (int y = 0; y < drawn.height(); ++y)
    for (int x = 0; x < drawn.width(); ++x) {
      const QColor c = drawn.pixelColor(x, y);
      if (c.alpha() < 255) continue;
      (c.rgb() == tint.rgb() ? tinted : other)++;
    }
  EXPECT_GT(tinted, 50);
  EXPECT_EQ(other, 0);

  EXPECT_TRUE(svgPixmap("no_such_icon", QSize(10, 10)).isNull());
  std::unique_ptr<SvgIconView> missing(svgIcon("no_such_icon", 10, 12));
  EXPECT_FALSE(missing->isValidAsset());
  EXPECT_EQ(missing->size(), QSize(12, 10));
  missing->grab();  // paints without failing
}

TEST(RoundRectButton, FillsItsRowAndRunsItsCallback) {
  int presses = 0;
  QWidget row;
  row.resize(400, 100);
  auto* layout = new QHBoxLayout(&row);
  auto* button = new RoundRectButton("Next", [&] { ++presses; }, Qt::black, Qt::gray, Qt::white);
  layout->addWidget(button);
  row.show();
  QApplication::processEvents();
  EXPECT_GE(button->height(), 48);
  EXPECT_GT(button->width(), 300);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(button->font().family(), "InterMedium");
  EXPECT_EQ(button->font().pixelSize(), 16);
}

// Return and the keypad's Enter press a focused button of every kind the
// screens use, as Space does; a held key presses once, a disabled button
// not at all, and Enter with a modifier is left to the window.
TEST(KeyboardPress, EnterPressesAFocusedButtonOfEveryKind) {
  struct Case {
    const char* name;
    std::function<QAbstractButton*(QWidget* parent)> make;
  };
  const Case cases[] = {
      {"RoundRectButton", [](QWidget* p) { return new RoundRectButton("Next", [] {}, Qt::black, Qt::gray, Qt::white, p); }},
      {"backArrowButton", [](QWidget* p) { return backArrowButton(p); }},
      {"ToastDismissButton", [](QWidget* p) { return new ToastDismissButton([] {}, p); }},
      {"SubmitButton",
       [](QWidget* p) {
         auto* b = new SubmitButton("submit", "Create Account", [] {}, p);
         b->update(true, false);
         return b;
       }},
      {"ProviderButton", [](QWidget* p) { return new ProviderButton("emailButton", "Email", new QWidget, p); }},
      {"OnboardingOptionRow", [](QWidget* p) { return new OnboardingOptionRow("Sales", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    QAbstractButton* button = c.make(&window);
    button->setFocusPolicy(Qt::StrongFocus);
    window.show();
    QApplication::setActiveWindow(&window);
    button->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    QTest::keyClick(button, Qt::Key_Space);
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(clicked.count(), 3) << "Space, Return and the keypad's Enter";
    QTest::keyPress(button, Qt::Key_Return);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(button, &repeat);
    QTest::keyRelease(button, Qt::Key_Return);
    EXPECT_EQ(clicked.count(), 4) << "a held key presses once";
    QTest::keyClick(button, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(clicked.count(), 4);
    button->setEnabled(false);
    QTest::keyClick(button, Qt::Key_Return);
    EXPECT_EQ(clicked.count(), 4);
  }
}

TEST(TitleBar, TheBackControlIsTheArrowAssetInARoundTargetAndTheTitleIsInter) {
  ensureAppFonts();
  QWidget bar;
  auto* back = backArrowButton(&bar);
  EXPECT_EQ(back->objectName(), "backButton");
  EXPECT_EQ(back->size(), QSize(48, 48));
  EXPECT_EQ(back->arrowType(), Qt::NoArrow);
  EXPECT_EQ(back->cursor().shape(), Qt::PointingHandCursor);
  // The arrow is drawn, dark and about 22 px across (not a tiny triangle).
  const QImage arrow = back->icon().pixmap(QSize(22, 22)).toImage();
  int left = arrow.width(), right = -1;
  for (int y = 0; y < arrow.height(); ++y)
    for (int x = 0; x < arrow.width(); ++x)
      if (arrow.pixelColor(x, y).alpha() > 128) left = std::min(left, x), right = std::max(right, x);
  EXPECT_GE(right - left, 12 * arrow.devicePixelRatio()) << "the arrow spans most of its box";

  std::unique_ptr<QLabel> title(titleBarText("A policy page with a rather long title"));
  EXPECT_EQ(QFontInfo(title->font()).family(), "Inter");
  EXPECT_EQ(title->font().pixelSize(), 14);
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_FALSE(title->wordWrap());
}

TEST(ThinScrollBars, NoArrowButtonsAndANarrowTrack) {
  QScrollArea area;
  auto* tall = new QWidget();
  tall->setMinimumSize(150, 2000);
  area.setWidget(tall);
  area.resize(200, 200);
  applyThinScrollBars(&area);
  area.show();
  QApplication::processEvents();
  QScrollBar* bar = area.verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_LE(bar->width(), 10);
  QStyleOptionSlider opt;
  opt.initFrom(bar);
  opt.orientation = Qt::Vertical;
  opt.minimum = bar->minimum();
  opt.maximum = bar->maximum();
  opt.pageStep = bar->pageStep();
  opt.singleStep = bar->singleStep();
  opt.sliderPosition = bar->sliderPosition();
  opt.sliderValue = bar->value();
  opt.subControls = QStyle::SC_All;
  for (auto control : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine})
    EXPECT_TRUE(bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, control, bar).isEmpty()) << control;
  EXPECT_GT(bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, bar).height(), 0);

  // The kit's transparent scroll area (sheets, dialogs) has them too.
  QWidget parent;
  QScrollArea* sheet = transparentScrollArea(&parent, new QWidget());
  EXPECT_EQ(sheet->verticalScrollBar()->styleSheet(), bar->styleSheet());
}

class SnackBars : public ::testing::Test {
 protected:
  void SetUp() override { setAppClock(&clock); }
  void TearDown() override { setAppClock(nullptr); }
  FakeClock clock;
};

QLabel* shownMessage(QWidget* window) {
  auto* bar = window->findChild<QFrame*>("snackBar");
  if (!bar || !bar->isVisibleTo(window)) return nullptr;
  return bar->findChild<QLabel*>("snackBarMessage");
}

TEST_F(SnackBars, ErrorAndInfoShowForTwoSecondsAtTheWindowsBottom) {
  QWidget window;
  window.resize(360, 640);
  auto* screen = new QWidget(&window);
  auto* field = new QWidget(screen);
  window.show();

  showSnackBarError(field, "Invalid credentials");
  QLabel* message = shownMessage(&window);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Invalid credentials");
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  EXPECT_EQ(message->font().family(), "Mont");
  auto* bar = window.findChild<QFrame*>("snackBar");
  EXPECT_EQ(bar->property("kind").toString(), "error");
  EXPECT_EQ(bar->palette().color(QPalette::Window), QColor::fromRgba(0xFFF44336));
  auto* host = SnackBarHost::of(field);
  EXPECT_EQ(host->geometry().bottom(), window.rect().bottom());
  EXPECT_EQ(host->width(), 360);

  clock.advance(1999);
  EXPECT_NE(shownMessage(&window), nullptr);
  clock.advance(1);
  EXPECT_EQ(shownMessage(&window), nullptr);

  // A new message replaces the one on screen and gets its own two seconds.
  showSnackBarError(field, "first");
  clock.advance(1500);
  showSnackBarInfo(screen);
  ASSERT_NE(shownMessage(&window), nullptr);
  EXPECT_EQ(shownMessage(&window)->text(), "Code resent successfully.");
  EXPECT_EQ(window.findChildren<QFrame*>("snackBar").size(), 1);
  clock.advance(1000);
  EXPECT_NE(shownMessage(&window), nullptr);
  clock.advance(1000);
  EXPECT_EQ(shownMessage(&window), nullptr);
  // One host per window, whichever view asked.
  EXPECT_EQ(window.findChildren<SnackBarHost*>().size(), 1);
}

TEST_F(SnackBars, TheNearestHostWinsAndAWindowGetsOneWhenItHasNone) {
  QWidget window;
  auto* left = new QWidget(&window);
  auto* right = new QWidget(&window);
  auto* inner = new QWidget(left);
  auto* own = new SnackBarHost(left);
  EXPECT_EQ(SnackBarHost::of(inner), own);
  EXPECT_EQ(SnackBarHost::of(left), own);
  SnackBarHost* windowHost = SnackBarHost::of(right);
  ASSERT_NE(windowHost, nullptr);
  EXPECT_NE(windowHost, own);
  EXPECT_EQ(windowHost->parentWidget(), &window);
  EXPECT_EQ(SnackBarHost::of(nullptr), nullptr);
  showSnackBarError(nullptr, "nowhere");  // nothing to show it on: no failure
}

}  // namespace
}  // namespace norvo
