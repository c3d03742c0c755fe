/*
 * Holds the one process-wide ServiceLocator, built at the first call.
 */
#include "support/service_locator.h"

namespace norvo {

ServiceLocator& serviceLocator() {
  // A function-local static, so unlike the never-destroyed registries, it is destroyed at exit.
  static ServiceLocator locator;
  return locator;
}

}  // namespace norvo
