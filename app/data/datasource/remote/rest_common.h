#pragma once
// The older path to the backend API: a table of endpoints, one request with
// bearer token, expiry check and refresh, three attempts and an offline
// answer from the response cache. It never throws; every outcome is a
// RestCallback. It also owns the session's token refresh (shared with the
// typed client) and the online tests.

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/datasource/remote/rest_callback.h"
#include "data/models/token_renewal.h"
#include "network_core/http_transport.h"

namespace norvo {

enum class RequestType { GET, POST, PUT };

std::string toString(RequestType type);  // "RequestType.GET" ...

struct URLCommon {
  const char* path;
  RequestType method;
  bool needsToken;

  static const URLCommon URL_UPDATE_USER;
  static const URLCommon URL_GET_USER;
  static const URLCommon URL_AUTH_REFRESH;
  static const URLCommon URL_GET_ONBOARDING_LANGUAGES;
  static const URLCommon URL_GET_ONBOARDING_VOICE_PROMPTS;
  static const URLCommon URL_ACCESS_SHARED_MEETING;
  static const URLCommon URL_ACTIVATE_NOTIFICATIONS;
  static const URLCommon URL_DEACTIVATE_NOTIFICATIONS;
};

using QueryItems = std::vector<std::pair<std::string, std::string>>;

class RestCommon {
 public:
  RestCommon() = delete;

  static constexpr int64_t kRequestTimeoutMs = 15'000;
  static constexpr int64_t kUploadTimeoutMs = 3'600'000;
  static constexpr int kAttempts = 3;
  // The `data` of a request that the API redirected to another origin: it
  // was not followed, not retried and not answered from the cache.
  static constexpr const char* kRedirectRefused = "Redirect_to_another_origin_refused";
  // The `data` of a request whose answer came after its account was signed
  // out (a logout, or a sign-in of another account): neither used nor cached.
  static constexpr const char* kFormerAccount = "Answer_of_a_signed_out_account_dropped";

  static QCoro::Task<RestCallback> request(URLCommon endpoint, std::optional<Json> requestDo = std::nullopt);
  static HttpHeaders getHeaders(const URLCommon& endpoint);
  // True when no token or no access-token expiry is stored, or the expiry
  // (UTC unless it names its own offset) has passed. An unreadable expiry
  // counts as passed, so the next call refreshes instead of failing.
  static bool isTokenExpired();
  // Posts the stored refresh token and stores the answer. Calls that arrive
  // while a refresh is running wait for that one instead of sending their
  // own: with rotating refresh tokens a second refresh would log the user out.
  static QCoro::Task<> callRefreshAuthToken();
  // After the service refused `refusedToken` (the live socket's): the same
  // refresh, shared with any in flight. Renewed when another token is
  // stored afterwards (or already was); refused when the service refused
  // the refresh token too, which has asked for the session-expired dialog.
  static QCoro::Task<TokenRenewal> renewRefusedAccessToken(std::string refusedToken);
  static QCoro::Task<bool> isInternetAvailable();
  static QCoro::Task<bool> isInternetAvailableAlsoCheckResponse();
  static QCoro::Task<RestCallback> uploadAudioPrompt(QString filePath, std::string expectedText);

  static bool isLocalBackend();
  static QUrl apiUri(const std::string& path, const std::optional<QueryItems>& query = std::nullopt);

  // Decodes an answer's bytes by the charset of its content type (UTF-8 for
  // JSON and when none is named for JSON, Latin-1 otherwise) and parses
  // JSON; a body that is not JSON comes back as its text.
  static Json decodeBody(const QByteArray& body, const QByteArray& contentType);
  static QString decodeText(const QByteArray& body, const QByteArray& contentType);

  // Configuration: the backend host (the build's by default), the plain
  // transport under the traffic recorder (the shared one by default), and
  // what happens when the refresh is answered 401 (the session-expired
  // dialog; logs until someone installs it).
  static void setApiHost(std::optional<std::string> host);
  static std::string apiHost();
  static void setTransport(std::shared_ptr<HttpTransport> transport);
  static void setSessionExpiredHandler(std::function<void()> handler);

 private:
  static QCoro::Task<RestCallback> _request(URLCommon endpoint, std::optional<Json> requestDo);
  static QCoro::Task<> _refresh();
  static QCoro::Task<HttpResponse> _makeRequest(QByteArray body, HttpTransport& client, HttpHeaders headers,
                                                RequestType method, QUrl uri);
  static std::shared_ptr<HttpTransport> client();
};

}  // namespace norvo
