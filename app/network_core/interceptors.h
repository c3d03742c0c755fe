#pragma once
// The stages of the typed client's chain: bearer token and 401 refresh,
// logging (writes nothing: requests carry tokens), offline answers from the
// response cache, and error reports to analytics.

#include <memory>
#include <optional>
#include <string>

#include "network_core/http_client.h"

namespace norvo {

class AuthInterceptor : public Interceptor {
 public:
  // The mark on a repeated request: it is never refreshed again.
  static constexpr const char* kRetriedMark = "authRetried";

  // `client` is the instance the repeat goes through (the whole chain runs
  // again); held weakly so the client and this stage do not keep each other.
  explicit AuthInterceptor(std::weak_ptr<HttpClient> client);
  QCoro::Task<StageOutcome> onRequest(RequestOptions& options) override;
  QCoro::Task<StageOutcome> onError(ClientError& error) override;

 private:
  // Refreshes through the older client and returns the access token stored
  // afterwards, if any.
  static QCoro::Task<std::optional<std::string>> _refreshToken();
  std::weak_ptr<HttpClient> client_;
};

class LoggingInterceptor : public Interceptor {};

class CacheInterceptor : public Interceptor {
 public:
  QCoro::Task<StageOutcome> onRequest(RequestOptions& options) override;
  QCoro::Task<StageOutcome> onResponse(ApiResponse& response) override;
  static std::string _getCacheKey(const RequestOptions& options);
};

class AnalyticsInterceptor : public Interceptor {
 public:
  QCoro::Task<StageOutcome> onError(ClientError& error) override;
};

}  // namespace norvo
