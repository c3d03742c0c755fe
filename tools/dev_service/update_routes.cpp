/*
 * Serves an update feed signed with an Ed25519 key made at start-up, the feed's detached
 * signature, a shell-script installer, a redirect to it and two inspection routes, each bent by a
 * `fault` query value. One UpdateState holds the key, its raw public half and the log of installer
 * requests, and every route shares it through a shared_ptr. feed() builds the XML from the port,
 * version and fault alone, and Ed25519 signing is deterministic, so the .sig route can rebuild and
 * sign the very bytes the feed route sent. Installer requests are logged before any fault applies,
 * so the log also lists the ones that failed.
 */
#include "update_routes.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QUrlQuery>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <stdexcept>

namespace {

using Status = QHttpServerResponse::StatusCode;

// Prints what it was started with, one bracketed argument each, so a test
// sees that every argument arrived whole.
constexpr const char* kInstaller =
    "#!/bin/sh\n"
    "# Stand-in installer of the dev service.\n"
    "printf 'installer ran:'\n"
    "for a in \"$@\"; do printf ' [%s]' \"$a\"; done\n"
    "printf '\\n'\n";

// Holds the signing key made once in the constructor, so signatures and the served public key
// agree only within one run of the service.
struct UpdateState {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  QByteArray publicKey;
  // One JSON object per installer request, in arrival order; it only grows while the service runs.
  nlohmann::ordered_json downloads = nlohmann::ordered_json::array();

  UpdateState() {
    // Throws when no Ed25519 key can be made, which stops registerUpdateRoutes before any route is
    // added.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
      throw std::runtime_error("cannot make an update signing key");
    key.reset(raw);
    // A raw Ed25519 public key is 32 bytes; len passes in the buffer size.
    publicKey.resize(32);
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &len);
  }

  QByteArray sign(const QByteArray& data) const {
    // Ed25519 signatures are 64 bytes. If signing fails the result is empty, so the feed carries
    // an empty edSignature and the .sig route serves an empty line.
    QByteArray signature(64, '\0');
    size_t len = 64;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, hence the null digest type and the one-shot EVP_DigestSign
    // over the whole input.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size())) != 1)
      return {};
    return signature;
  }
};

// Returns the value of the first header whose name matches in any letter case, or empty when the
// request has none.
QByteArray header(const QHttpServerRequest& req, const QByteArray& name) {
  for (const auto& [k, v] : req.headers())
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}

// Every fault leaves the installer body unchanged and bends only what the feed claims. For
// example, with an installer of N bytes, "size" announces N+1 and "huge" announces 1 << 40 =
// 1099511627776.
QByteArray feed(const UpdateState& state, quint16 port, const QString& version, const QString& fault) {
  const QByteArray base = "http://127.0.0.1:" + QByteArray::number(port);
  const QByteArray payload(kInstaller);
  QByteArray url = base + "/updates/norvo-installer.run";
  qint64 length = payload.size();
  // This is what the enclosure signature covers; "signature" signs the installer plus a newline,
  // so the signature no longer matches the served bytes.
  QByteArray signed_ = payload;
  if (fault == "size") length += 1;
  if (fault == "huge") length = qint64{1} << 40;
  if (fault == "signature") signed_ += "\n";
  // These two faults keep the installer path and pass the fault on in the query, so the installer
  // route answers 500 or sends extra bytes.
  if (fault == "download" || fault == "longer") url += "?fault=" + fault.toLatin1();
  // Routes the enclosure through /updates/redirect, with the fault name reused as its `to` value.
  if (fault == "other-origin" || fault == "http") url = base + "/updates/redirect?to=" + fault.toLatin1();
  if (fault == "insecure") url = "http://updates.invalid/norvo-installer.run";
  QByteArray items;
  // Without a version the channel has no item at all. The version is HTML-escaped before it goes
  // into both the title and upd:version.
  if (!version.isEmpty()) {
    const QByteArray v = version.toHtmlEscaped().toUtf8();
    items = "<item><title>Norvo " + v + "</title><description>Faster start-up and fixes.</description>"
            "<enclosure url=\"" + QString::fromLatin1(url).toHtmlEscaped().toUtf8() + "\" upd:version=\"" + v + "\" length=\"" +
            QByteArray::number(length) + "\" type=\"application/octet-stream\"" +
            (fault == "unsigned" ? QByteArray() : " upd:edSignature=\"" + state.sign(signed_).toBase64() + "\"") +
            "/></item>";
  }
  QByteArray xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  // "dtd" adds a DOCTYPE that declares an external entity naming a local file.
  if (fault == "dtd") xml += "<!DOCTYPE rss [<!ENTITY notes SYSTEM \"file:///etc/hostname\">]>\n";
  xml += "<rss version=\"2.0\" xmlns:upd=\"urn:x-norvo-update\"><channel><title>Norvo</title>" + items;
  // 2 << 20 is 2097152 bytes of 'x' inside a comment, which pushes the feed past 2 MiB.
  if (fault == "oversize") xml += "<!--" + QByteArray(2 << 20, 'x') + "-->";
  xml += "</channel></rss>\n";
  // The feed ends in "</channel></rss>\n" (17 bytes); cutting 12 leaves it ending in "</cha", so
  // the XML is never closed.
  if (fault == "malformed") xml.chop(12);
  return xml;
}

}  // namespace

void registerUpdateRoutes(QHttpServer& server, quint16 port) {
  // A single state serves all routes. Each lambda holds a reference to it, so it lives as long as
  // the routes do.
  auto state = std::make_shared<UpdateState>();
  using Method = QHttpServerRequest::Method;

  server.route(QStringLiteral("/appcast-windows.xml"), Method::Get, [state, port](const QHttpServerRequest& req) {
    const QUrlQuery q(req.url());
    QHttpServerResponse response(QByteArrayLiteral("application/rss+xml"),
                                 feed(*state, port, q.queryItemValue("version"), q.queryItemValue("fault")));
    // A cookie of this origin: it must never travel to another one.
    response.setHeader("Set-Cookie", "norvo_feed_session=dev-secret; Path=/");
    return response;
  });

  // The feed's own signature, over the exact bytes the feed route serves for
  // the same query. "unsigned-feed": there is none. "downgrade": the feed is
  // an older one relabelled, so its signature is the older feed's.
  server.route(QStringLiteral("/appcast-windows.xml.sig"), Method::Get, [state, port](const QHttpServerRequest& req) {
    const QUrlQuery q(req.url());
    const QString fault = q.queryItemValue("fault");
    // The check runs before the version is read, so "unsigned-feed" gets 404 for any version.
    if (fault == "unsigned-feed") return QHttpServerResponse(Status::NotFound);
    const QString version = fault == "downgrade" ? QStringLiteral("1.0.0") : q.queryItemValue("version");
    return QHttpServerResponse(QByteArrayLiteral("text/plain"),
                               state->sign(feed(*state, port, version, fault)).toBase64() + "\n");
  });

  server.route(QStringLiteral("/updates/norvo-installer.run"), Method::Get, [state](const QHttpServerRequest& req) {
    const QString fault = QUrlQuery(req.url()).queryItemValue("fault");
    // Logged before the fault check, so a 500 answer still leaves a record of the Host, Cookie and
    // Authorization headers that came with the request.
    state->downloads.push_back({{"host", header(req, "Host").toStdString()},
                                {"cookie", header(req, "Cookie").toStdString()},
                                {"authorization", header(req, "Authorization").toStdString()}});
    if (fault == "download") return QHttpServerResponse(Status::InternalServerError);
    QByteArray body(kInstaller);
    // The feed announced the plain installer size for "longer", so this body is longer than its
    // length attribute says.
    if (fault == "longer") body += "# and more than the feed says\n";
    return QHttpServerResponse(QByteArrayLiteral("application/octet-stream"), body);
  });

  // Any `to` other than "http" goes to localhost on the same port, which covers the other-origin
  // case.
  server.route(QStringLiteral("/updates/redirect"), Method::Get, [port](const QHttpServerRequest& req) {
    const QString to = QUrlQuery(req.url()).queryItemValue("to");
    // "localhost" is this service under another origin.
    const QByteArray target = to == "http" ? QByteArray("http://updates.invalid/norvo-installer.run")
                                           : "http://localhost:" + QByteArray::number(port) + "/updates/norvo-installer.run";
    QHttpServerResponse response(Status::Found);
    response.setHeader("Location", target);
    return response;
  });

  server.route(QStringLiteral("/dev/updates/public-key"), Method::Get,
               [state] { return QHttpServerResponse(QByteArrayLiteral("text/plain"), state->publicKey.toBase64()); });
  // Returns the whole request log as a JSON array in arrival order.
  server.route(QStringLiteral("/dev/updates/downloads"), Method::Get, [state] {
    return QHttpServerResponse(QByteArrayLiteral("application/json"), QByteArray::fromStdString(state->downloads.dump()));
  });
}
