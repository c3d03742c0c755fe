/*
 * Registers the backend services and wires the live socket and the recording log upload to the
 * app's token, connectivity and session records. initDependencies registers the backend first and
 * then calls wireRecordingBackends. That function takes the current default environments, replaces
 * only the token, connectivity and metadata hooks, and installs them back. The hooks read stored
 * data only when they are called, not at wiring time.
 */
#include "core/dependencies.h"

#include "core/app_model.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/remote/rest_common.h"
#include "data/models/session_metadata.h"
#include "data/datasource/remote/voice_note_websocket_controller.h"
#include "data/services/recording_log_service.h"
#include "network_core/backend_dependencies.h"
#include "support/service_locator.h"

namespace norvo {

namespace {

// A bearer token for the live socket and the log upload, refreshed first when
// it has expired.
QCoro::Task<std::string> freshAccessToken() {
  // The refresh is awaited first, so the read below sees the refreshed token.
  if (RestCommon::isTokenExpired()) {
    QCoro::Task<> refresh = RestCommon::callRefreshAuthToken();
    co_await std::move(refresh);
  }
  const auto token = AppModel::getAppToken();
  // An absent, unset or empty access token throws instead of giving an empty bearer.
  if (!token || !token->accessToken || token->accessToken->empty()) throw std::runtime_error("no access token stored");
  co_return *token->accessToken;
}

QCoro::Task<std::optional<EndSessionMetadata>> storedSessionMetadata(std::string sessionId) {
  std::shared_ptr<SessionMetadata> session = SessionMetadataStorage::getSession(sessionId);
  // An unknown session gives no metadata; an invalid end time is left unset.
  if (!session) co_return std::nullopt;
  EndSessionMetadata meta;
  meta.createdAt = session->createdAt;
  if (session->endTime.isValid()) meta.endTime = session->endTime;
  meta.elapsedSeconds = session->elapsedSeconds;
  co_return meta;
}

}  // namespace

void wireRecordingBackends() {
  // Fields not set below keep their default values.
  LiveSocketEnvironment env = defaultLiveSocketEnvironment();
  env.apiHost = RestCommon::apiHost();
  env.accessToken = [] { return freshAccessToken(); };
  env.isInternetAvailable = [] { return RestCommon::isInternetAvailable(); };
  env.sessionMetadata = [](std::string sessionId) { return storedSessionMetadata(std::move(sessionId)); };
  env.renewRefusedToken = [](std::string refused) { return RestCommon::renewRefusedAccessToken(std::move(refused)); };
  setDefaultLiveSocketEnvironment(std::move(env));

  RecordingLogBackend logBackend = RecordingLogService::backend();
  // This hook refreshes an expired token without reading it back.
  logBackend.refreshIfExpired = []() -> QCoro::Task<> {
    if (RestCommon::isTokenExpired()) {
      QCoro::Task<> refresh = RestCommon::callRefreshAuthToken();
      co_await std::move(refresh);
    }
  };
  RecordingLogService::setBackend(std::move(logBackend));
}

QCoro::Task<> initDependencies() {
  // The HTTP client, the four interceptors, ApiClient, AppRepositories and
  // AuthRepository, each created at its first lookup.
  registerBackendDependencies(serviceLocator());
  wireRecordingBackends();
  co_return;
}

}  // namespace norvo
