/*
 * Turns transport errors into the ApiException kinds and can throw them again by kind.
 * mapClientException sorts first by error kind, then, for bad responses, by status code. It takes
 * the message from the response body through _extractResponseMessage, and falls back to a fixed
 * text per kind. rethrow lets a caught base ApiException be thrown again as its concrete class.
 */
#include "network_core/api_exception.h"

#include <QString>

#include "network_core/http_client.h"

namespace norvo {

void ApiException::rethrow() const {
  switch (kind_) {
    case ApiExceptionKind::network: throw NetworkException(message, statusCode, data);
    case ApiExceptionKind::unauthorised: throw UnauthorisedException(message, statusCode, data);
    case ApiExceptionKind::badRequest: throw BadRequestException(message, statusCode, data);
    case ApiExceptionKind::server: throw ServerException(message, statusCode, data);
    case ApiExceptionKind::unknown: throw UnknownException(message, statusCode, data);
  }
  // Reached only for a kind value outside the enum's five.
  throw UnknownException(message, statusCode, data);
}

namespace {
// Whitespace-only text counts as blank, so a body of "  " gives no message.
bool blank(const std::string& s) { return QString::fromStdString(s).trimmed().isEmpty(); }
// Non-string values give their JSON text, e.g. 42 gives "42".
std::string textForm(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
}  // namespace

std::optional<std::string> _extractResponseMessage(const std::optional<Json>& body) {
  if (!body || body->is_null()) return std::nullopt;
  if (body->is_string()) {
    const auto& text = body->get_ref<const std::string&>();
    return blank(text) ? std::nullopt : std::optional<std::string>(text);
  }
  if (!body->is_object()) return std::nullopt;
  const Json* value = nullptr;
  // The first present, non-null key wins even when its value is unusable: {"message": "",
  // "detail": "x"} gives no message, and "detail" is never read.
  for (const char* key : {"message", "detail", "error"}) {
    auto it = body->find(key);
    if (it != body->end() && !it->is_null()) {
      value = &*it;
      break;
    }
  }
  if (!value) return std::nullopt;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    return blank(text) ? std::nullopt : std::optional<std::string>(text);
  }
  // A list of maps, e.g. {"detail": [{"msg": "field required"}]}, gives "field required".
  if (value->is_array() && !value->empty() && value->front().is_object()) {
    auto it = value->front().find("msg");
    if (it != value->front().end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

ApiException mapClientException(const ClientError& error) {
  switch (error.kind) {
    case ClientErrorKind::connectionTimeout:
    case ClientErrorKind::sendTimeout:
    case ClientErrorKind::receiveTimeout:
    // Timeouts and connection errors all become the default "No internet connection", dropping the
    // client's message.
    case ClientErrorKind::connectionError: return NetworkException();
    case ClientErrorKind::cancel: return UnknownException("Request cancelled");
    case ClientErrorKind::badCertificate:
    case ClientErrorKind::unknown:
      return UnknownException(error.message.empty() ? "Unknown error occurred" : error.message);
    // Only bad responses go on to the status and body mapping below.
    case ClientErrorKind::badResponse: break;
  }
  std::optional<Json> body;
  std::optional<int> status;
  if (error.response) {
    status = error.response->statusCode;
    // A null body is treated as no body.
    if (!error.response->data.is_null()) body = error.response->data;
  }
  std::optional<std::string> message = _extractResponseMessage(body);
  // Fallback when extraction found none: a non-null "message" of any type is used in text form,
  // e.g. {"message": {"code": 7}} gives its JSON text.
  if (!message && body && body->is_object()) {
    auto it = body->find("message");
    if (it != body->end() && !it->is_null()) message = textForm(*it);
  }
  // 401 and 403 are checked before the 4xx range, so they become unauthorised rather than bad
  // request.
  if (status && (*status == 401 || *status == 403))
    return message ? UnauthorisedException(*message, status, body) : UnauthorisedException("Unauthorized access", status, body);
  if (status && *status >= 400 && *status <= 499)
    return message ? BadRequestException(*message, status, body) : BadRequestException("Bad request", status, body);
  // No status, or one below 400, is unknown; 500 and above are server errors, e.g. 503 with no
  // message gives "Server error occurred".
  if (!status || *status < 400)
    return message ? UnknownException(*message, status, body) : UnknownException("Unknown error occurred", status, body);
  return message ? ServerException(*message, status, body) : ServerException("Server error occurred", status, body);
}

}  // namespace norvo
