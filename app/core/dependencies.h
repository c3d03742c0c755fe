#pragma once
// The service locator's lazy registrations (HTTP client, its interceptors,
// API client and repositories). Nothing is created here; each factory runs on
// the first lookup of its type through sl<T>().

#include <QCoroTask>

#include "support/service_locator.h"

namespace norvo {

QCoro::Task<> initDependencies();

// Points the live socket and the log upload at the session store and the
// backend client: RestCommon's host, the stored token (refreshed when it has
// expired, renewed when the service refuses it). Part of initDependencies.
void wireRecordingBackends();

}  // namespace norvo
