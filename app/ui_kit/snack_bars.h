#pragma once
// Short messages at the bottom of a window. Each window has one host, made
// the first time a view in it shows a snack bar (a screen may place its own
// host); a new message replaces the one on screen.

#include <QFrame>
#include <QPointer>
#include <QString>
#include <memory>

#include "support/clock.h"

class QLabel;

namespace norvo {

enum class SnackBarKind { error, info };

class SnackBarHost : public QWidget {
  Q_OBJECT
 public:
  static constexpr int64_t kShownForMs = 2000;

  // Lays itself along the bottom of `window` and follows its size.
  explicit SnackBarHost(QWidget* window);
  ~SnackBarHost() override;

  // The host nearest to `context`: the first one found at or beside the
  // context and its ancestors; when there is none, a new one on the
  // context's window. nullptr only for a null context.
  static SnackBarHost* of(QWidget* context);

  void show(const QString& message, SnackBarKind kind, int64_t durationMs = kShownForMs);
  void hideCurrent();
  // The bar on screen ("snackBar"), nullptr when none.
  QFrame* current() const { return bar_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();

  QPointer<QFrame> bar_;
  std::unique_ptr<ClockTimer> timer_;
};

// Red, the message in the "Mont" style, 2 s.
void showSnackBarError(QWidget* context, const QString& message);
// "Code resent successfully." on the default background, 2 s.
void showSnackBarInfo(QWidget* context);

}  // namespace norvo
