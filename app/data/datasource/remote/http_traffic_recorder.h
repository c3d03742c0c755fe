#pragma once
// Wraps a transport and keeps a short list of the calls it carried, for the
// developer network inspector. Both exist only in a developer build (the
// build setting NORVO_DEVELOPER_BUILD, off unless a developer turns it on),
// whatever environment the build talks to.
//
// The records never hold credentials. Redaction works by allow-list: only
// headers, query names and JSON fields known to be harmless keep their
// values; every other value, path segments that look like tokens, user
// information and fragments are replaced by "[redacted]" before anything is
// kept, and bodies that are not JSON keep only their size.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_env.h"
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

  static constexpr const char* kRedacted = "[redacted]";

  // Whether this module was built as a developer build.
  static bool developerBuild();
  // The rule: a developer build has the inspector, no other build has it,
  // whatever the environment.
  static bool inspectorAvailableIn(bool developerBuild, AppEnvKind environment);
  // This build's answer: false means nothing is recorded and no inspector
  // route is offered.
  static bool inspectorAvailable();
  // Tests: force the answer of inspectorAvailable() (none: this build's).
  static void setInspectorAvailableForTesting(std::optional<bool> available);

  static std::vector<HttpTrafficRecord> records();
  static void clear();

  // Redaction helpers, public so the inspector and tests use the same rules.
  // The allow-lists (case-insensitive):
  static bool isShownField(const std::string& name);
  static bool isShownHeader(const QByteArray& name);
  static bool isShownQueryName(const QString& name);
  // A JSON field whose value is not shown.
  static bool isSensitiveName(const std::string& name) { return !isShownField(name); }
  // A path segment that may be a token or a signature (long, or mixing
  // letters and digits at length).
  static bool looksLikeToken(const QString& segment);
  // A path segment shown as it is: up to this many characters, or a word of
  // the API's own paths; any other is masked.
  static constexpr int kMaxShownPathSegment = 8;
  static bool isOpaquePathSegment(const QString& segment);
  // `text` with the credentials it may quote masked: the value after
  // "Bearer" or "Basic", JSON web tokens, and runs of 32 or more token
  // characters (shown fields such as "detail" quote what they were sent).
  static std::string redactText(const std::string& text);
  static HttpHeaders redactHeaders(const HttpHeaders& headers);
  static std::string redactUrl(const QUrl& url);
  static std::string redactBody(const QByteArray& body, const QByteArray& contentType);

 private:
  std::shared_ptr<HttpTransport> inner_;
};

}  // namespace norvo
