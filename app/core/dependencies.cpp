#include "core/dependencies.h"

namespace norvo {

QCoro::Task<> initDependencies() {
  // Registered here, in this order, as their types come into being: the
  // shared HTTP client, AuthInterceptor, LoggingInterceptor, CacheInterceptor,
  // AnalyticsInterceptor, ApiClient (base URL baseUrl(), the four
  // interceptors in that order), AppRepositories and AuthRepository.
  co_return;
}

}  // namespace norvo
