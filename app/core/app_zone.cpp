#include "core/app_zone.h"

#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {

namespace {
QCoro::Task<> guarded(std::function<QCoro::Task<>()> body) {
  // `body` lives in this frame for as long as its task runs.
  co_await body();
}
}  // namespace

void runNorvoZoned(std::function<QCoro::Task<>()> body) {
  startDetached(guarded(std::move(body)), "[Norvo] guarded start-up");
}

QWidget* buildGuarded(const std::function<QWidget*()>& build) {
  try {
    if (QWidget* w = build()) return w;
    logLine("[Norvo] view build returned nothing");
  } catch (const std::exception& e) {
    logLine(std::string("[Norvo] view build failed: ") + e.what());
  } catch (...) {
    logLine("[Norvo] view build failed");
  }
  auto* empty = new QWidget();
  empty->setFixedSize(0, 0);
  return empty;
}

}  // namespace norvo
