#pragma once
// The recording-log upload as the backend offers it: a signed-URL endpoint
// (bearer token required) and the storage target that URL points at. What
// the target receives is kept under <dataDir>/uploaded_logs/<id>.txt.

#include <QString>
#include <QtGlobal>
#include <memory>

#include "dev_tokens.h"

class QHttpServer;

// `tokens` decides which bearer tokens the signed-URL endpoint accepts; none
// (in-process tests of the upload alone): any non-empty one.
void registerAudioUploadRoutes(QHttpServer& server, const QString& dataDir, quint16 port,
                               std::shared_ptr<DevTokens> tokens = nullptr);
