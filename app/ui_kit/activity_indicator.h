#pragma once
// The full-window busy indicator: the screen stays visible under a nearly
// clear layer that takes every click, with a grey spinner in the middle.

#include <QPointer>
#include <memory>
#include <vector>

#include "support/clock.h"
#include "ui_kit/overlay_route.h"

namespace norvo {

// The layer with the 60 x 60 spinner (stroke 2 px, black at 45 %).
class Loader : public OverlayRoute {
  Q_OBJECT
 public:
  static constexpr int kSpinnerSize = 60;
  explicit Loader(QWidget* window);
  int angle() const { return angle_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int angle_ = 0;
  std::unique_ptr<ClockTimer> timer_;
};

class ActivityIndicator {
 public:
  ActivityIndicator() = delete;
  // Remembers `context` and lays a Loader over its window.
  static void showLoading(QWidget* context);
  // Takes away the last Loader shown over the remembered context's window;
  // nothing when none is up.
  static void hideLoading();
  // The Loaders up now, oldest first (tests).
  static std::vector<Loader*> shown();
};

}  // namespace norvo
