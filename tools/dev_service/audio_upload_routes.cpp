/*
 * Serves a log upload in two steps that share the `issued` map. A GET with a bearer token and an
 * id returns a URL carrying a fresh random signature. A PUT to that URL then stores its body as a
 * text file. The PUT succeeds only after a GET for the same id, and only with the signature from
 * that id's latest GET, so an earlier URL stops working once a newer one is issued.
 */
#include "audio_upload_routes.h"

#include <QDir>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace {

using Status = QHttpServerResponse::StatusCode;

// The id becomes a file name, so only letters, digits, "_" and "-" pass, 1 to 64 of them; a
// missing query item gives an empty id and fails.
bool validId(const QString& id) {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
  return re.match(id).hasMatch();
}

// Returns the value of the first header whose name matches case-insensitively; an absent header
// gives an empty array.
QByteArray header(const QHttpServerRequest& req, const QByteArray& name) {
  for (const auto& [k, v] : req.headers())
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}

// Makes 16 bytes from the system generator, giving 32 lowercase hex characters.
QString randomSignature() {
  QByteArray bytes(16, '\0');
  for (char& c : bytes) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(bytes.toHex());
}

}  // namespace

void registerAudioUploadRoutes(QHttpServer& server, const QString& dataDir, quint16 port,
                               std::shared_ptr<DevTokens> tokens) {
  // Signatures handed out, by session id: the storage target accepts a PUT
  // only with the latest signature of its session, as a real signed URL would.
  auto issued = std::make_shared<std::map<QString, QString>>();

  server.route(QStringLiteral("/audio/signed-url"), QHttpServerRequest::Method::Get,
               [issued, port, tokens](const QHttpServerRequest& req) {
                 const QByteArray auth = header(req, "Authorization");
                 // Checked before the token store, so a missing or empty bearer is refused even
                 // when no store is given.
                 if (!auth.startsWith("Bearer ") || auth.size() <= 7) return QHttpServerResponse(Status::Unauthorized);
                 if (tokens && !tokens->userOf(req)) return QHttpServerResponse(Status::Unauthorized);
                 const QString id = req.query().queryItemValue(QStringLiteral("id"));
                 if (!validId(id)) return QHttpServerResponse(Status::BadRequest);
                 const QString sig = randomSignature();
                 (*issued)[id] = sig;
                 nlohmann::ordered_json body;
                 body["upload_url"] = QStringLiteral("http://127.0.0.1:%1/upload/logs/%2?sig=%3")
                                          .arg(port)
                                          .arg(id, sig)
                                          .toStdString();
                 return QHttpServerResponse(QByteArrayLiteral("application/json"),
                                            QByteArray::fromStdString(body.dump()));
               });

  server.route(QStringLiteral("/upload/logs/<arg>"), QHttpServerRequest::Method::Put,
               [issued, dataDir](const QString& id, const QHttpServerRequest& req) {
                 if (!validId(id)) return QHttpServerResponse(Status::BadRequest);
                 // The URL is the whole authorisation; a request that also
                 // carries a token is refused so a client leaking it shows up.
                 if (!header(req, "Authorization").isEmpty()) return QHttpServerResponse(Status::BadRequest);
                 auto it = issued->find(id);
                 // An unknown id and a wrong or missing signature both get 403, before the content
                 // type is looked at.
                 if (it == issued->end() || req.query().queryItemValue(QStringLiteral("sig")) != it->second)
                   return QHttpServerResponse(Status::Forbidden);
                 if (!header(req, "Content-Type").startsWith("text/plain"))
                   return QHttpServerResponse(Status::UnsupportedMediaType);
                 const QString dir = QDir(dataDir).filePath(QStringLiteral("uploaded_logs"));
                 // QSaveFile writes to a temporary file and moves it into place on commit, so a
                 // failed write keeps the previous upload of the id; a successful one replaces it.
                 QSaveFile out(QDir(dir).filePath(id + ".txt"));
                 if (!QDir().mkpath(dir) || !out.open(QIODevice::WriteOnly) || out.write(req.body()) < 0 ||
                     !out.commit())
                   return QHttpServerResponse(Status::InternalServerError);
                 return QHttpServerResponse(Status::Ok);
               });
}
