#pragma once
// Why a typed backend call failed, with a message fit to show to the user.

#include <exception>
#include <optional>
#include <string>

#include "support/json.h"

namespace norvo {

class ClientError;

enum class ApiExceptionKind { network, unauthorised, badRequest, server, unknown };

class ApiException : public std::exception {
 public:
  ApiException(ApiExceptionKind kind, std::string message, std::optional<int> statusCode = std::nullopt,
               std::optional<Json> data = std::nullopt)
      : message(std::move(message)), statusCode(statusCode), data(std::move(data)), kind_(kind) {}

  ApiExceptionKind kind() const { return kind_; }
  const char* what() const noexcept override { return message.c_str(); }
  // Throws this exception as its own kind's class, so callers can catch
  // UnauthorisedException and the like.
  [[noreturn]] void rethrow() const;

  std::string message;
  std::optional<int> statusCode;
  std::optional<Json> data;

 private:
  ApiExceptionKind kind_;
};

class NetworkException : public ApiException {
 public:
  explicit NetworkException(std::string message = "No internet connection", std::optional<int> status = std::nullopt,
                            std::optional<Json> data = std::nullopt)
      : ApiException(ApiExceptionKind::network, std::move(message), status, std::move(data)) {}
};
class UnauthorisedException : public ApiException {
 public:
  explicit UnauthorisedException(std::string message = "Unauthorized access",
                                 std::optional<int> status = std::nullopt, std::optional<Json> data = std::nullopt)
      : ApiException(ApiExceptionKind::unauthorised, std::move(message), status, std::move(data)) {}
};
class BadRequestException : public ApiException {
 public:
  explicit BadRequestException(std::string message = "Bad request", std::optional<int> status = std::nullopt,
                               std::optional<Json> data = std::nullopt)
      : ApiException(ApiExceptionKind::badRequest, std::move(message), status, std::move(data)) {}
};
class ServerException : public ApiException {
 public:
  explicit ServerException(std::string message = "Server error occurred", std::optional<int> status = std::nullopt,
                           std::optional<Json> data = std::nullopt)
      : ApiException(ApiExceptionKind::server, std::move(message), status, std::move(data)) {}
};
class UnknownException : public ApiException {
 public:
  explicit UnknownException(std::string message = "Unknown error occurred", std::optional<int> status = std::nullopt,
                            std::optional<Json> data = std::nullopt)
      : ApiException(ApiExceptionKind::unknown, std::move(message), status, std::move(data)) {}
};

// The user-facing message of an error body: a non-blank text body; else the
// first present of "message", "detail", "error" when it is a non-blank text,
// or the "msg" of its first element when it is a list of maps.
std::optional<std::string> _extractResponseMessage(const std::optional<Json>& body);

ApiException mapClientException(const ClientError& error);

}  // namespace norvo
