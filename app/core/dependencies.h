#pragma once
// The service locator's lazy registrations (HTTP client, its interceptors,
// API client and repositories). Nothing is created here; each factory runs on
// the first lookup of its type through sl<T>().

#include <QCoroTask>

#include "support/service_locator.h"

namespace norvo {

QCoro::Task<> initDependencies();

}  // namespace norvo
