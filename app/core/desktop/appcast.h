#pragma once
// The update feed: an RSS file whose items name a version, the download and
// its Ed25519 signature, read without DTDs or entities; and the checks a
// download passes before it may run.

#include <QByteArray>
#include <QUrl>
#include <cstdint>
#include <optional>
#include <string>

namespace norvo {

struct AppcastItem {
  std::string version;
  std::string notes;
  QUrl url;
  int64_t length = 0;
  QByteArray signature;  // raw 64 bytes
};

struct AppcastReadResult {
  std::optional<AppcastItem> newest;  // none when the feed lists nothing usable
  std::string error;                  // set when the feed cannot be read
};

// The item with the highest version. A feed with a DTD, an entity reference
// or malformed XML is refused as a whole.
AppcastReadResult readAppcast(const QByteArray& xml);

// Numeric, part by part ("1.10" > "1.9"; "1.2" == "1.2.0"); a part's
// non-digit tail is ignored. Negative, zero or positive.
int compareVersions(const std::string& a, const std::string& b);

// Whether `signature` is the Ed25519 signature of exactly `data` under the
// 32-byte raw `publicKey`.
bool verifyEd25519(const QByteArray& publicKey, const QByteArray& data, const QByteArray& signature);

}  // namespace norvo
