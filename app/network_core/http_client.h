#pragma once
// The HTTP client with a chain of request stages that the typed backend
// client runs on. Requests, answers and errors pass the stages in list
// order; a stage may end the passage early with an answer. An answer whose
// status is outside 200..299 becomes a bad-response error.

#include <QCoroTask>
#include <QUrl>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/account_scope.h"
#include "network_core/http_transport.h"
#include "support/json.h"

namespace norvo {

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

struct RequestOptions {
  std::string method = "GET";
  std::string baseUrl;  // ends in "/"
  std::string path;     // relative to baseUrl; a leading "/" is the same path
  QueryParameters queryParameters;
  std::optional<Json> data;
  HttpHeaders headers;
  int64_t connectTimeoutMs = 0;
  int64_t receiveTimeoutMs = 0;
  // Marks set by stages (the auth stage marks its repeat).
  std::map<std::string, bool> extra;
  std::shared_ptr<HttpCancellation> cancellation;
  // The account and wipe generation the request was made in (set when the
  // chain starts; a repeat keeps the first one). An answer that arrives, or
  // is decoded, after that account was signed out is dropped as cancelled,
  // and one asked for before a wipe or sign-in is not cached.
  std::optional<AccountScope> askedFor;

  QUrl uri() const;
  // Replaces any header of that name (case-insensitive).
  void setHeader(const QByteArray& name, const QByteArray& value);
  QByteArray header(const QByteArray& name) const;
};

struct ApiResponse {
  int statusCode = 0;
  Json data;  // the decoded body: JSON, else its text; null when empty
  HttpHeaders headers;
  RequestOptions requestOptions;
};

enum class ClientErrorKind {
  connectionTimeout,
  sendTimeout,
  receiveTimeout,
  badCertificate,
  badResponse,
  cancel,
  connectionError,
  unknown
};

std::string toString(ClientErrorKind kind);

class ClientError : public std::exception {
 public:
  ClientError(ClientErrorKind kind, RequestOptions request, std::optional<ApiResponse> response = std::nullopt,
              std::string message = {})
      : kind(kind), requestOptions(std::move(request)), response(std::move(response)), message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }

  ClientErrorKind kind;
  RequestOptions requestOptions;
  std::optional<ApiResponse> response;
  std::string message;
};

// What a stage decided: pass on (both empty), end with an answer, or fail.
struct StageOutcome {
  std::optional<ApiResponse> resolve;
  std::optional<ClientError> reject;
  static StageOutcome next() { return {}; }
  static StageOutcome resolved(ApiResponse r) { return {std::move(r), std::nullopt}; }
  static StageOutcome rejected(ClientError e) { return {std::nullopt, std::move(e)}; }
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // Each receives its subject by reference and may change it before passing on.
  virtual QCoro::Task<StageOutcome> onRequest(RequestOptions& options);
  virtual QCoro::Task<StageOutcome> onResponse(ApiResponse& response);
  virtual QCoro::Task<StageOutcome> onError(ClientError& error);
};

struct BaseOptions {
  std::string baseUrl;
  std::string contentType = "application/json";
  int64_t connectTimeoutMs = 30'000;
  int64_t receiveTimeoutMs = 30'000;
};

class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<HttpTransport> transport);

  BaseOptions options;
  std::vector<std::shared_ptr<Interceptor>> interceptors;

  // Options for a request of this client (base URL and time-outs filled in).
  RequestOptions compose(std::string method, std::string path) const;
  // Runs the chain; throws ClientError.
  QCoro::Task<ApiResponse> fetch(RequestOptions options);

 private:
  QCoro::Task<ApiResponse> send(RequestOptions& options);
  std::shared_ptr<HttpTransport> transport_;
};

}  // namespace norvo
