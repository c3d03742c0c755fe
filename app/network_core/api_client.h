#pragma once
// The typed backend client: every call ends in an ApiResult, never an
// exception. Decoders turn the decoded JSON body into the result type; an
// exception thrown by a decoder becomes UnknownException with its text.

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network_core/api_result.h"
#include "network_core/http_client.h"

namespace norvo {

template <typename T>
using Decoder = std::function<T(const Json&)>;

class ApiClient {
 public:
  virtual ~ApiClient() = default;

  // One call through the chain; Success carries the decoded body as it came.
  virtual QCoro::Task<ApiResult<Json>> _safeRequest(std::string method, std::string path, std::optional<Json> body,
                                                    QueryParameters queryParameters) = 0;

  template <typename T>
  QCoro::Task<ApiResult<T>> get(std::string path, Decoder<T> decoder, QueryParameters queryParameters = {}) {
    auto task = _safeRequest("GET", std::move(path), std::nullopt, std::move(queryParameters));
    ApiResult<Json> raw = co_await std::move(task);
    co_return decode<T>(std::move(raw), decoder);
  }

  // Without a decoder the result carries the decoded body.
  QCoro::Task<ApiResult<Json>> post(std::string path, Json body) {
    auto task = _safeRequest("POST", std::move(path), std::move(body), {});
    co_return co_await std::move(task);
  }

  template <typename T>
  QCoro::Task<ApiResult<T>> post(std::string path, Json body, Decoder<T> decoder) {
    auto task = _safeRequest("POST", std::move(path), std::move(body), {});
    ApiResult<Json> raw = co_await std::move(task);
    co_return decode<T>(std::move(raw), decoder);
  }

  template <typename T>
  static ApiResult<T> decode(ApiResult<Json> raw, const Decoder<T>& decoder) {
    if (!raw.isSuccess()) return Failure<T>{raw.exception()};
    try {
      return Success<T>{decoder(raw.data())};
    } catch (const std::exception& e) {
      return Failure<T>{UnknownException(e.what())};
    } catch (...) {
      return Failure<T>{UnknownException()};
    }
  }
};

class ApiClientImpl final : public ApiClient {
 public:
  // Sets the client's base options and puts `interceptors` on it, followed by
  // a cache stage of its own.
  ApiClientImpl(std::string baseUrl, std::shared_ptr<HttpClient> client,
                std::vector<std::shared_ptr<Interceptor>> interceptors);

  QCoro::Task<ApiResult<Json>> _safeRequest(std::string method, std::string path, std::optional<Json> body,
                                            QueryParameters queryParameters) override;

  HttpClient& client() { return *client_; }

 private:
  std::shared_ptr<HttpClient> client_;
};

}  // namespace norvo
