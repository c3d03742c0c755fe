#pragma once
// The modal bottom sheet, the confirmation content built on it, and the
// "AI Processing Notice" the sign-in screens ask before an account is made.

#include <QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "ui_kit/overlay_route.h"

class QKeyEvent;
class QPushButton;

namespace norvo {

// A sheet along the window's bottom over a dim barrier; a click on the
// barrier or Escape closes it with no result. It is modal for the keyboard
// too: it takes the focus when it opens (the child's focus proxy, else its
// first control), and Tab and Shift+Tab go round the sheet's own controls,
// never to the screen below.
class BottomSheetRoute : public OverlayRoute {
  Q_OBJECT
 public:
  BottomSheetRoute(QWidget* window, QWidget* child);
  QWidget* sheet() const { return sheet_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool onBarrier(const QPoint& pos) const override;
  bool focusNextPrevChild(bool next) override;

 private:
  void place();
  // The sheet's controls that Tab stops at, in Tab order.
  QList<QWidget*> tabStops() const;
  QFrame* sheet_;
  QWidget* child_;
};

// Once the sheet closes, the focus goes back to the control that had it when
// the sheet opened.
BottomSheetRoute* openBottomSheetOverlay(QWidget* context, QWidget* child);
// Completes with the sheet's result: invalid when it was closed another way.
QCoro::Task<QVariant> showBottomSheetOverlay(QWidget* context, QWidget* child);

// Icon, title, body, a filled pill button and a quiet text button. The
// confirm button is the default: it takes the focus with the content (its
// focus proxy), and Return anywhere in the content that no control takes
// presses it. The focused button shows a ring.
class ConfirmationDialogContent : public QWidget {
  Q_OBJECT
 public:
  ConfirmationDialogContent(QWidget* icon, const QString& title, QWidget* body, const QString& confirmLabel,
                            const QString& cancelLabel, std::function<void()> onConfirm,
                            std::function<void()> onCancel, QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QPushButton* confirm_;
};

// What the notice says about the data sent to the AI provider. Its provider
// links open the provider's privacy page inside the app.
class AIProcessingNoticeBody : public QWidget {
  Q_OBJECT
 public:
  explicit AIProcessingNoticeBody(QWidget* parent = nullptr);

  // Where each provider's privacy policy is read (settings of the build).
  static QString privacyPolicyUrl(const QString& provider);
  // Opens the page over the window of `context`. The composition root hands
  // in the in-app page; without an opener the press is logged and nothing
  // opens.
  using LinkOpener = std::function<void(QWidget* context, const QString& url, const QString& title)>;
  static void setLinkOpener(LinkOpener opener);
  static void openProviderPage(QWidget* context, const QString& provider);
};

// The confirmation sheet with the "AI Processing Notice": true for "I Agree",
// false for "Cancel", nullopt when the sheet was closed another way.
QCoro::Task<std::optional<bool>> overlayBottomSheetConfirmation(QWidget* context, QWidget* icon);

class DialogUtil {
 public:
  DialogUtil() = delete;
  // The confirmation sheet with the 40 px "record_norvo" icon.
  static QCoro::Task<std::optional<bool>> showAIProcessingNotice(QWidget* context);
};

}  // namespace norvo
