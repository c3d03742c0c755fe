#include "core/my_app.h"

#include "core/global_members.h"
#include "core/platform/url_scheme.h"

namespace norvo {

MyApp::MyApp(QWidget* parent) : QWidget(parent), pages_(new QStackedLayout(this)) {
  setWindowTitle(QStringLiteral("Norvo"));
  pages_->setContentsMargins(0, 0, 0, 0);
  GlobalMembers::navigatorKey().attach(this);
  // At every start, before any deep link is handled: the entry follows the
  // executable wherever it was moved.
  registerViroreveUrlScheme();
}

}  // namespace norvo
