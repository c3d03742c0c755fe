#pragma once
// The main engine's root view. Routed pages come here; for now it holds the
// page stack and nothing in it.

#include <QStackedLayout>
#include <QWidget>

namespace norvo {

class MyApp : public QWidget {
  Q_OBJECT
 public:
  explicit MyApp(QWidget* parent = nullptr);

  QStackedLayout* pages() const { return pages_; }

 private:
  QStackedLayout* pages_;
};

}  // namespace norvo
