/*
 * Reads an RSS update feed with Qt's streaming XML reader and picks its newest usable item,
 * compares dotted version strings by number, and checks Ed25519 signatures with OpenSSL's one-shot
 * verify. readAppcast gathers each item's enclosure attributes and child element text, and keeps
 * the item that compareVersions ranks highest. It gives up on any DTD, entity reference or XML
 * error. verifyEd25519 stands apart from the reader.
 */
#include "core/desktop/appcast.h"

#include <QXmlStreamReader>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace norvo {
namespace {

// The part of a qualified name after its prefix: feeds differ in the prefix
// they bind, and namespaces are not resolved (an unbound prefix is no error).
QStringView localPart(QStringView qualified) {
  // Cuts at the last colon, so "sparkle:version" and a bare "version" both give "version".
  const auto colon = qualified.lastIndexOf(u':');
  return colon < 0 ? qualified : qualified.mid(colon + 1);
}

std::optional<QStringView> attribute(const QXmlStreamAttributes& attributes, QStringView name) {
  for (const auto& a : attributes)
    if (localPart(a.qualifiedName()) == name) return a.value();
  return std::nullopt;
}

// Splits on '.' and reads each part's leading digits: "2.10b.0" gives [2, 10]. "v3" reads as 0 and
// leaves an empty list, because trailing zero parts are dropped so that "1.2" and "1.2.0" compare
// equal.
std::vector<int64_t> versionParts(const std::string& version) {
  std::vector<int64_t> parts;
  size_t i = 0;
  while (i <= version.size()) {
    const size_t end = version.find('.', i);
    const std::string part = version.substr(i, end == std::string::npos ? std::string::npos : end - i);
    int64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      // Once n reaches (INT64_MAX - 9) / 10, further digits are skipped, so a long digit run
      // cannot overflow.
      if (n < (INT64_MAX - 9) / 10) n = n * 10 + (c - '0');
    }
    parts.push_back(n);
    if (end == std::string::npos) break;
    i = end + 1;
  }
  while (!parts.empty() && parts.back() == 0) parts.pop_back();
  return parts;
}

}  // namespace

// Missing parts count as 0, and the first part that differs decides: [1, 10] against [1, 9]
// returns 1 at the second part.
int compareVersions(const std::string& a, const std::string& b) {
  const auto pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

AppcastReadResult readAppcast(const QByteArray& xml) {
  AppcastReadResult result;
  QXmlStreamReader reader(xml);
  reader.setNamespaceProcessing(false);
  std::optional<AppcastItem> item;
  QString text;
  while (!reader.atEnd()) {
    const auto token = reader.readNext();
    if (token == QXmlStreamReader::DTD) {
      result.error = "the feed carries a document type declaration";
      return result;
    }
    if (token == QXmlStreamReader::EntityReference) {
      result.error = "the feed uses an entity";
      return result;
    }
    if (token == QXmlStreamReader::StartElement) {
      const QStringView name = localPart(reader.qualifiedName());
      // Text is reset at every start tag, so at an end tag it holds only the characters after the
      // last opening tag inside that element.
      text.clear();
      if (name == u"item") item.emplace();
      if (item && name == u"enclosure") {
        const auto attrs = reader.attributes();
        if (auto url = attribute(attrs, u"url")) item->url = QUrl(url->toString());
        // The enclosure's version attribute overwrites any value, while a <version> element below
        // only fills an empty one, so the attribute wins in either order.
        if (auto v = attribute(attrs, u"version")) item->version = v->toString().toStdString();
        if (auto len = attribute(attrs, u"length")) item->length = len->toLongLong();
        // With the abort flag, an invalid base64 value decodes to an empty array, which install
        // then refuses as unsigned.
        if (auto sig = attribute(attrs, u"edSignature"))
          item->signature = QByteArray::fromBase64(sig->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
      }
    } else if (token == QXmlStreamReader::Characters) {
      text += reader.text();
    } else if (token == QXmlStreamReader::EndElement && item) {
      const QStringView name = localPart(reader.qualifiedName());
      if (name == u"version" && item->version.empty()) item->version = text.trimmed().toStdString();
      if (name == u"description") item->notes = text.trimmed().toStdString();
      if (name == u"item") {
        // Items without a version or a valid URL are skipped. Among equal versions the first one
        // listed stays, because only a strictly higher one replaces it.
        const bool usable = !item->version.empty() && item->url.isValid() && !item->url.isEmpty();
        if (usable && (!result.newest || compareVersions(item->version, result.newest->version) > 0))
          result.newest = std::move(*item);
        item.reset();
      }
    }
  }
  if (reader.hasError()) {
    // A read error discards any item already chosen, so a truncated feed offers nothing.
    result.newest.reset();
    result.error = "the feed is not well-formed XML: " + reader.errorString().toStdString();
  }
  return result;
}

bool verifyEd25519(const QByteArray& publicKey, const QByteArray& data, const QByteArray& signature) {
  // Raw Ed25519 keys are 32 bytes and signatures 64; any other size fails before OpenSSL is
  // called.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  static_cast<size_t>(publicKey.size())),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          static_cast<size_t>(signature.size()), reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<size_t>(data.size())) == 1;
}

}  // namespace norvo
