#pragma once
// A plain in-app browser page with a title bar, for policy pages: every
// navigation stays in it, nothing is handed to the system.

#include <QProgressBar>
#include <QWidget>
#include <memory>

namespace norvo {

class ShellWebController;

class WebViewScreen : public QWidget {
  Q_OBJECT
 public:
  WebViewScreen(const QString& url, const QString& title, QWidget* parent = nullptr);
  ~WebViewScreen() override;

  double progress() const { return progress_; }
  ShellWebController& controller() const { return *web_; }

 signals:
  // The back arrow: whoever showed the page takes it away.
  void closeRequested();

 private:
  void setProgress(double value);

  std::unique_ptr<ShellWebController> web_;
  QProgressBar* progressBar_ = nullptr;
  double progress_ = 0;
};

// Shows `url` in a WebViewScreen over the whole window of `context`, until
// its back arrow; nothing when `context` has no window. The app's link opener
// for policy pages.
void openInAppWebPage(QWidget* context, const QString& url, const QString& title);

}  // namespace norvo
