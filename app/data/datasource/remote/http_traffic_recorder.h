#pragma once
// Wraps a transport and keeps a short list of the calls it carried, for the
// developer network inspector. The inspector exists only outside production
// builds, and the records never hold credentials: authorisation and cookie
// headers, token-like query values and token-like JSON fields are replaced by
// "[redacted]" before anything is kept.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network_core/http_transport.h"

namespace norvo {

struct HttpTrafficRecord {
  std::string method;
  std::string url;
  HttpHeaders requestHeaders;
  std::string requestBody;
  std::optional<int> status;
  HttpHeaders responseHeaders;
  std::string responseBody;
  std::string error;
  int64_t startedAtMs = 0;
  int64_t durationMs = 0;
};

class HttpTrafficRecorder final : public HttpTransport {
 public:
  static constexpr size_t kMaxRecords = 200;
  static constexpr int kMaxBodyChars = 64 * 1024;

  explicit HttpTrafficRecorder(std::shared_ptr<HttpTransport> inner);
  QCoro::Task<HttpResponse> send(HttpRequest request) override;

  // False in production builds: nothing is recorded and no inspector route
  // should be offered.
  static bool inspectorAvailable();
  // Tests: force the answer of inspectorAvailable().
  static void setInspectorAvailableForTesting(std::optional<bool> available);

  static std::vector<HttpTrafficRecord> records();
  static void clear();

  // Redaction helpers, public so the inspector and tests use the same rules.
  static bool isSensitiveName(const std::string& name);
  static HttpHeaders redactHeaders(const HttpHeaders& headers);
  static std::string redactUrl(const QUrl& url);
  static std::string redactBody(const QByteArray& body, const QByteArray& contentType);

 private:
  std::shared_ptr<HttpTransport> inner_;
};

}  // namespace norvo
