// The web shell's own views and the overlays of the main window: the in-app
// browser page (Terms, Privacy Policy, the AI notice's provider links), the
// error view every offline user sees, the AI Processing Notice sheet and the
// toast over the web app.
//
// The page inside the browser is the web's, not ours: a stand-in browser
// draws a plain page in its place, so the pictures need no network and no
// browser engine and show exactly what the app itself draws.

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "core/web_shell/shell_web_controller.h"
#include "presentation/auth/auth_landing_screen.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "presentation/web_shell/web_view_screen.h"
#include "scene_registry.h"
#include "support/tasks.h"
#include "ui_kit/bottom_sheet.h"
#include "ui_kit/custom_toast.h"

namespace norvo::screens {
namespace {

// A web page as a browser would show it: a heading and lines of text.
class StandInPage final : public QWidget {
 public:
  StandInPage(QString heading, bool dark) : heading_(std::move(heading)), dark_(dark) {
    setObjectName(QStringLiteral("standInPage"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor background = dark_ ? QColor(0x1A, 0x1A, 0x1A) : Qt::white;
    const QColor text = dark_ ? QColor(0xF5, 0xF5, 0xF5) : QColor(0x15, 0x27, 0x2D);
    const QColor line = dark_ ? QColor(0x3A, 0x3A, 0x3A) : QColor(0xE3, 0xE5, 0xE9);
    p.fillRect(rect(), background);
    QFont f(QStringLiteral("Inter"));
    f.setPixelSize(28);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(text);
    p.drawText(QRect(40, 28, width() - 80, 40), Qt::AlignLeft | Qt::AlignVCenter, heading_);
    p.setPen(Qt::NoPen);
    p.setBrush(line);
    for (int i = 0; i < 9; ++i) {
      const int w = (width() - 80) * (i % 3 == 2 ? 55 : 92) / 100;
      p.drawRoundedRect(QRectF(40, 96 + i * 30, w, 12), 6, 6);
    }
  }

 private:
  QString heading_;
  bool dark_;
};

// A browser that shows the stand-in page, and fails every load when told to
// (as with the service unreachable). A load that succeeds finishes at
// `finishedAt` when one is given (where the web app would have taken the
// view), else at the address loaded.
class StandInBrowser final : public ShellWebController {
 public:
  StandInBrowser(QString heading, bool dark, bool failLoads, QUrl finishedAt)
      : heading_(std::move(heading)), dark_(dark), failLoads_(failLoads), finishedAt_(std::move(finishedAt)) {}
  void configure(NavigationPolicy, PageFinished finished, MainFrameError error, Progress progress) override {
    finished_ = std::move(finished);
    error_ = std::move(error);
    progress_ = std::move(progress);
  }
  QCoro::Task<> setUserAgent(QString) override { co_return; }
  QWidget* buildWidget() override {
    if (!view_) view_ = new StandInPage(heading_, dark_);
    return view_;
  }
  QCoro::Task<> loadUrl(QUrl url) override {
    if (failLoads_) {
      if (error_) error_(QStringLiteral("net::ERR_CONNECTION_REFUSED"));
    } else {
      if (progress_) progress_(1.0);
      if (finished_) finished_((finishedAt_.isEmpty() ? url : finishedAt_).toString());
    }
    co_return;
  }
  QCoro::Task<> runJavaScript(QString) override { co_return; }
  QCoro::Task<> runJavaScriptInOrigin(QString, QUrl) override { co_return; }
  void setJsMessageHandler(QString, JsHandler, QUrl) override {}
  void removeJsMessageHandler(QString) override {}
  QCoro::Task<> clearAllCookies() override { co_return; }
  QCoro::Task<> clearOriginStorage(QUrl) override { co_return; }
  void dispose() override {}

 private:
  QString heading_;
  bool dark_;
  bool failLoads_;
  QUrl finishedAt_;
  PageFinished finished_;
  MainFrameError error_;
  Progress progress_;
  QWidget* view_ = nullptr;
};

void useStandInBrowser(const QString& heading, bool dark, bool failLoads, const QUrl& finishedAt = {}) {
  ShellWebController::setFactory([heading, dark, failLoads, finishedAt] {
    return std::make_unique<StandInBrowser>(heading, dark, failLoads, finishedAt);
  });
}

// The main window's size at first start.
constexpr QSize kWindow(1280, 720);

const SceneRegistration inAppBrowser("in-app-browser", {[] {
                                                         useStandInBrowser(QStringLiteral("Privacy Policy"), false,
                                                                           false);
                                                         return new WebViewScreen(
                                                             QStringLiteral("https://norvo.local/privacy"),
                                                             QStringLiteral("Privacy Policy"));
                                                       },
                                                       nullptr, kWindow});

const SceneRegistration webShellError("web-shell-error", {[] {
                                                           useStandInBrowser(QString(), true, true);
                                                           return new WebShellScreen();
                                                         },
                                                         nullptr, kWindow});

void showAiNotice(QWidget* view) {
  startDetached(
      [](QWidget* context) -> QCoro::Task<> { co_await DialogUtil::showAIProcessingNotice(context); }(view),
      "AI notice");
}

const SceneRegistration aiNotice("ai-notice", {[] { return new AuthLandingScreen(); }, showAiNotice, kWindow});
// A shorter, narrower window: the sheet scrolls, with the kit's thin bar.
const SceneRegistration aiNoticeScrolling("ai-notice-scrolling",
                                          {[] { return new AuthLandingScreen(); }, showAiNotice, QSize(720, 520)});

// The first recording's privacy toast over the web app's page.
const SceneRegistration consentToast(
    "toast", {[] {
                // Shown as a page of its own, without the session hand-off.
                useStandInBrowser(QStringLiteral("All meetings"), false, false,
                                  QUrl(QStringLiteral("https://app.norvo.local/meetings")));
                return new WebShellScreen();
              },
              [](QWidget* view) {
                CustomToast::setReducedMotionForTesting(true);
                CustomToast::show(view, QStringLiteral("Respect privacy: Always ask before you record."));
              },
              kWindow});

}  // namespace
}  // namespace norvo::screens
