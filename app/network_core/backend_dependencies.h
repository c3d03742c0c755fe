#pragma once
// The backend-access registrations of the service locator: the shared HTTP
// client, its four stages, the typed client and the two repositories. Lazy:
// nothing is created until its type is first looked up.

#include <optional>
#include <string>

#include "support/service_locator.h"

namespace norvo {

// `baseUrl` defaults to the build's backend address.
void registerBackendDependencies(ServiceLocator& locator, std::optional<std::string> baseUrl = std::nullopt);

}  // namespace norvo
