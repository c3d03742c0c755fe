#pragma once
// A local stand-in for the backend, for running the client end to end and for
// tests. Each area registers its routes from its own source file:
//   health_routes.cpp        reachability page and health check
//   audio_upload_routes.cpp  signed URL and the PUT target of session logs
//   audio_stream_ws.cpp      the live audio websocket, its fault injection and WAV files
//   rest_routes.cpp          the REST API and the OAuth pages
//   voice_routes.cpp         the voice-sample check
//   web_app_routes.cpp       the web app's stand-in at the web-app endpoint
//   update_routes.cpp        the update feed and a signed stand-in installer
// REST endpoints, the live audio websocket and the web page each get their own
// register function and file in the same way.

#include <QDir>
#include <QHostAddress>
#include <QHttpServer>
#include <QString>

#include <memory>

#include "audio_stream_ws.h"
#include "dev_tokens.h"

namespace norvo::dev {

struct DevServiceOptions {
  quint16 port = 0;  // 0: the system picks one
  QString dataDir;   // what the service receives is stored here
  qint64 accessTokenSeconds = DevTokens::kDefaultAccessSeconds;
  QString acceptedToken;  // when set, an access token of the dev account from the start
  // Start without the accounts and tokens kept in the data folder (tokens
  // issued by an earlier run are refused); what this run issues is kept.
  bool forgetful = false;
  // Above 0: the titles of /meetings/upcoming are this many bytes long.
  qint64 meetingTitleBytes = 0;
};

class DevService {
 public:
  explicit DevService(DevServiceOptions options);

  // Binds to 127.0.0.1. False with `error` set when that fails.
  bool Start(QString* error);
  quint16 Port() const { return port_; }
  QString Address() const;
  const QDir& DataDir() const { return data_dir_; }
  // Applies the command-line fault-injection settings of the live websocket.
  bool ApplyOptions(const QCommandLineParser& parser, QString* error) { return audio_.applyOptions(parser, error); }

 private:
  void RegisterHealthRoutes();

  DevServiceOptions options_;
  QDir data_dir_;
  QHttpServer server_;
  std::shared_ptr<DevTokens> tokens_;
  AudioStreamService audio_;
  quint16 port_ = 0;
};

}  // namespace norvo::dev
