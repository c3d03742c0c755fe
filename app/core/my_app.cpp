#include "core/my_app.h"

#include "core/global_members.h"

namespace norvo {

MyApp::MyApp(QWidget* parent) : QWidget(parent), pages_(new QStackedLayout(this)) {
  setWindowTitle(QStringLiteral("Norvo"));
  pages_->setContentsMargins(0, 0, 0, 0);
  GlobalMembers::navigatorKey().attach(this);
}

}  // namespace norvo
