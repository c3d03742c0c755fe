#pragma once
// The recording-log upload as the backend offers it: a signed-URL endpoint
// (bearer token required) and the storage target that URL points at. What
// the target receives is kept under <dataDir>/uploaded_logs/<id>.txt.

#include <QString>
#include <QtGlobal>

class QHttpServer;

void registerAudioUploadRoutes(QHttpServer& server, const QString& dataDir, quint16 port);
