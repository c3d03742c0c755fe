/*
 * Sets up one shared HTTP client with JSON defaults and runs every request through it, so each
 * outcome comes back as an ApiResult. The constructor writes its options and interceptor list
 * straight onto the client it is given. _safeRequest then composes, fetches and wraps the result,
 * turning each kind of throw into a Failure.
 */
#include "network_core/api_client.h"

#include "network_core/interceptors.h"

namespace norvo {

ApiClientImpl::ApiClientImpl(std::string baseUrl, std::shared_ptr<HttpClient> client,
                             std::vector<std::shared_ptr<Interceptor>> interceptors)
    : client_(std::move(client)) {
  // The client is shared, so these settings replace its earlier options for every other holder
  // too.
  client_->options.baseUrl = std::move(baseUrl);
  client_->options.contentType = "application/json";
  client_->options.connectTimeoutMs = 30'000;
  client_->options.receiveTimeoutMs = 30'000;
  client_->interceptors = std::move(interceptors);
  // The cache stage is always appended after the caller's interceptors.
  client_->interceptors.push_back(std::make_shared<CacheInterceptor>());
}

QCoro::Task<ApiResult<Json>> ApiClientImpl::_safeRequest(std::string method, std::string path,
                                                         std::optional<Json> body, QueryParameters queryParameters) {
  // This local copy keeps the client alive across the suspension, even if this object goes
  // meanwhile.
  auto client = client_;  // alive for the whole call
  try {
    RequestOptions options = client->compose(std::move(method), std::move(path));
    options.data = std::move(body);
    options.queryParameters = std::move(queryParameters);
    auto task = client->fetch(std::move(options));
    ApiResponse response = co_await std::move(task);
    co_return Success<Json>{std::move(response.data)};
  } catch (const ClientError& e) {
    co_return Failure<Json>{mapClientException(e)};
  } catch (const std::exception& e) {
    co_return Failure<Json>{UnknownException(e.what())};
  } catch (...) {
    co_return Failure<Json>{UnknownException()};
  }
}

}  // namespace norvo
