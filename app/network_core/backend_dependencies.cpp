/*
 * Registers lazy factories for the backend-access objects: the shared HTTP client, four
 * interceptor stages, the API client built over them, and two repositories. Each factory runs on
 * its type's first lookup and gets its own dependencies through the captured locator, so the
 * singletons share the one HttpClient and ApiClient.
 */
#include "network_core/backend_dependencies.h"

#include "core/app_env.h"
#include "network_core/api_client.h"
#include "network_core/auth_repository.h"
#include "network_core/interceptors.h"

namespace norvo {

void registerBackendDependencies(ServiceLocator& locator, std::optional<std::string> baseUrlOverride) {
  // The factories keep this pointer and use it at lookup time, so the locator must outlive every
  // lookup.
  ServiceLocator* sl = &locator;
  locator.registerLazySingleton<HttpClient>(
      [] { return std::make_shared<HttpClient>(QtHttpTransport::shared()); });
  locator.registerLazySingleton<AuthInterceptor>(
      [sl] { return std::make_shared<AuthInterceptor>(sl->getShared<HttpClient>()); });
  locator.registerLazySingleton<LoggingInterceptor>([] { return std::make_shared<LoggingInterceptor>(); });
  locator.registerLazySingleton<CacheInterceptor>([] { return std::make_shared<CacheInterceptor>(); });
  locator.registerLazySingleton<AnalyticsInterceptor>([] { return std::make_shared<AnalyticsInterceptor>(); });
  locator.registerLazySingleton<ApiClient>([sl, baseUrlOverride]() -> std::shared_ptr<ApiClient> {
    // The stages go in this list order: auth, logging, cache, then analytics.
    std::vector<std::shared_ptr<Interceptor>> stages{sl->getShared<AuthInterceptor>(),
                                                     sl->getShared<LoggingInterceptor>(),
                                                     sl->getShared<CacheInterceptor>(),
                                                     sl->getShared<AnalyticsInterceptor>()};
    // An override, when given, replaces the build's base URL.
    return std::make_shared<ApiClientImpl>(baseUrlOverride.value_or(baseUrl()), sl->getShared<HttpClient>(),
                                           std::move(stages));
  });
  // Looks up ApiClient first, so it exists before the repository, though the result is dropped.
  locator.registerLazySingleton<AppRepositories>([sl]() -> std::shared_ptr<AppRepositories> {
    (void)sl->get<ApiClient>();
    return std::make_shared<AppRepositoryImpl>();
  });
  locator.registerLazySingleton<AuthRepository>([sl]() -> std::shared_ptr<AuthRepository> {
    return std::make_shared<AuthRepositoryImpl>(sl->getShared<ApiClient>());
  });
}

}  // namespace norvo
