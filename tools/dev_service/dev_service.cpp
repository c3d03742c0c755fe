#include "dev_service.h"

#include "audio_upload_routes.h"
#include "rest_routes.h"
#include "update_routes.h"
#include "voice_routes.h"
#include "web_app_routes.h"

namespace norvo::dev {

DevService::DevService(DevServiceOptions options)
    : options_(std::move(options)),
      data_dir_(options_.dataDir),
      tokens_(std::make_shared<DevTokens>()),
      audio_(data_dir_.absolutePath()) {
  tokens_->accessSeconds = options_.accessTokenSeconds;
  // Accounts and issued tokens outlive the process in the data folder, so a
  // client that signed in against an earlier run stays signed in.
  data_dir_.mkpath(QStringLiteral("."));
  registerRestRoutes(server_, tokens_,
                     RestRoutesStore{data_dir_.absoluteFilePath(QStringLiteral("accounts.json")), options_.forgetful},
                     RestRoutesSeed{options_.meetingTitleBytes});
  if (!options_.acceptedToken.isEmpty()) tokens_->accept(options_.acceptedToken.toStdString(), kDevAccount);
  RegisterHealthRoutes();
  registerVoiceRoutes(server_, tokens_);
  audio_.setTokens(tokens_);
  // Live sessions outlive the process too (forgetful or not), so a recording
  // under way goes on against the next run.
  audio_.restoreSessions();
  registerWebAppRoutes(server_);
  registerAudioStreamRoutes(server_, audio_);
}

bool DevService::Start(QString* error) {
  if (!data_dir_.mkpath(QStringLiteral("."))) {
    if (error) *error = QStringLiteral("cannot create data folder %1").arg(data_dir_.path());
    return false;
  }
  port_ = server_.listen(QHostAddress::LocalHost, options_.port);
  if (port_ == 0) {
    if (error) *error = QStringLiteral("cannot listen on 127.0.0.1:%1").arg(options_.port);
    return false;
  }
  // Routes that hand out URLs pointing back at this service need its port.
  registerAudioUploadRoutes(server_, data_dir_.absolutePath(), port_, tokens_);
  registerUpdateRoutes(server_, port_);
  return true;
}

QString DevService::Address() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

}  // namespace norvo::dev
