/*
 * Encrypts and decrypts stored text values with AES-256-GCM through OpenSSL, under one 32-byte key
 * kept in a key file. Both protect and unprotect obtain the key through key(), which loads it once
 * and caches it in key_. protect may create a fresh key, but unprotect never does. A key file that
 * is a symbolic link or has the wrong length is moved to a ".corrupt" sibling, which
 * discardSetAside later deletes.
 */
#include "data/datasource/local/data_protector.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cstring>

#include "support/file_links.h"
#include "support/logging.h"

namespace norvo {

namespace {
constexpr int kKeyBytes = 32;
// A fresh random nonce of this length is drawn for every protect call and kept in front of the
// ciphertext.
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr const char* kSetAsideSuffix = ".corrupt";

// Function-local static behind instance() and resetInstance(); it stays empty until the first
// instance() call.
std::shared_ptr<DataProtector>& sharedInstance() {
  static std::shared_ptr<DataProtector> protector;
  return protector;
}

// Frees the context on every exit, including the throws in protect and unprotect; a null ctx from
// failed allocation is checked by both callers before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
}  // namespace

DataProtector::DataProtector(QString keyFilePath) : keyFilePath_(std::move(keyFilePath)) {}

std::shared_ptr<DataProtector> DataProtector::instance() {
  auto& p = sharedInstance();
  if (!p) p = std::make_shared<DataProtector>(defaultKeyFilePath());
  return p;
}

void DataProtector::resetInstance() { sharedInstance().reset(); }

QString DataProtector::defaultKeyFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
         QStringLiteral("/data_protection.key");
}

void DataProtector::discardSetAside() { QFile::remove(keyFilePath_ + QLatin1String(kSetAsideSuffix)); }

bool DataProtector::isProtected(const std::string& value) { return value.rfind(kPrefix, 0) == 0; }

// Returns the cached key when one is loaded; otherwise it checks for a link, then reads an
// existing file, then creates a new one. With create false, each path that would need a new key
// throws instead, so unprotect never writes a key.
const QByteArray& DataProtector::key(bool create) {
  if (!key_.isEmpty()) return key_;
  if (isSymbolicLink(keyFilePath_)) {
    // A key read through someone's link is a key someone else knows, and a
    // new one written through it would land in their file.
    const QString aside = keyFilePath_ + QLatin1String(kSetAsideSuffix);
    QFile::remove(aside);
    if (!QFile::rename(keyFilePath_, aside) && !QFile::remove(keyFilePath_))
      throw DataProtectionError("the data protection key file is a symbolic link that cannot be moved aside");
    logLine("⚠️ [DataProtector] the data protection key file is a symbolic link; moved aside, values it protected "
            "are dropped and a new key is made");
    // The old key is now gone, so a reader has nothing to decrypt with.
    if (!create) throw DataProtectionError("the data protection key file was a symbolic link");
  }
  QFile file(keyFilePath_);
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly)) throw DataProtectionError("cannot read the data protection key");
    QByteArray bytes = file.readAll();
    file.close();
    // Only exactly 32 bytes pass; a 31- or 33-byte file is set aside as damaged.
    if (bytes.size() == kKeyBytes) {
      key_ = bytes;
      return key_;
    }
    // A damaged key would block saving credentials for good. What it
    // protected is unreadable anyway (the readers drop such values); keep the
    // file for inspection and start over with a new key.
    const QString aside = keyFilePath_ + QLatin1String(kSetAsideSuffix);
    QFile::remove(aside);
    // rename does not overwrite, hence the earlier remove of the aside copy; if neither moving nor
    // deleting works, no new key can take the file's place and the call throws.
    if (!QFile::rename(keyFilePath_, aside) && !QFile::remove(keyFilePath_))
      throw DataProtectionError("the data protection key file is damaged and cannot be moved aside");
    logLine("⚠️ [DataProtector] the data protection key file is damaged; moved aside, values it protected are "
            "dropped and a new key is made");
    if (!create) throw DataProtectionError("the data protection key file was damaged");
  }
  if (!create) throw DataProtectionError("no data protection key");
  QByteArray fresh(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeyBytes) != 1)
    throw DataProtectionError("no random bytes for the data protection key");
  if (!QDir().mkpath(QFileInfo(keyFilePath_).absolutePath()))
    throw DataProtectionError("cannot create the folder of the data protection key");
  if (!replaceSymbolicLink(keyFilePath_, "[DataProtector]"))
    throw DataProtectionError("cannot write the data protection key: its file is a symbolic link");
  QSaveFile out(keyFilePath_);
  if (!out.open(QIODevice::WriteOnly)) throw DataProtectionError("cannot write the data protection key");
  // Permissions go on the temporary file, so the key file already has them when it takes its final
  // name.
  out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // On failure key_ stays empty and the temporary file is discarded, so the next call starts over.
  if (out.write(fresh) != kKeyBytes || !out.commit()) {
    out.cancelWriting();
    throw DataProtectionError("cannot write the data protection key");
  }
  key_ = fresh;
  return key_;
}

std::string DataProtector::protect(const std::string& plain) {
  const QByteArray& k = key(true);
  // Nonce, ciphertext, tag: GCM ciphertext is as long as the input, so a 5-byte value takes
  // 12+5+16 = 33 bytes, which is 44 base64 characters and 49 with the prefix.
  QByteArray out(kNonceBytes + static_cast<int>(plain.size()) + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* cipher = nonce + kNonceBytes;
  if (RAND_bytes(nonce, kNonceBytes) != 1) throw DataProtectionError("no random bytes for the nonce");

  CipherCtx c;
  int len = 0;
  // The nonce length is set before the key and nonce are given. Final adds no bytes in GCM mode,
  // so the tag lands right after the ciphertext at cipher + plain.size().
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.constData()), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + plain.size()) != 1)
    throw DataProtectionError("encryption failed");
  return std::string(kPrefix) + out.toBase64().toStdString();
}

std::string DataProtector::unprotect(const std::string& value) {
  if (!isProtected(value)) return value;
  const QByteArray body = QByteArray::fromStdString(value.substr(std::strlen(kPrefix)));
  // An invalid base64 character fails the decode instead of being skipped.
  auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() < kNonceBytes + kTagBytes)
    throw DataProtectionError("protected value is malformed");
  const QByteArray& raw = decoded.decoded;
  const QByteArray& k = key(false);
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw.constData());
  // Whatever lies between nonce and tag is ciphertext; a 28-byte body gives an empty string.
  const int cipherLen = static_cast<int>(raw.size()) - kNonceBytes - kTagBytes;
  const auto* cipher = nonce + kNonceBytes;
  QByteArray tag = raw.right(kTagBytes);

  std::string plain(static_cast<size_t>(cipherLen), '\0');
  CipherCtx c;
  int len = 0;
  // GCM checks the tag in DecryptFinal; a wrong key, a changed byte or a wrong tag all fail there
  // with the same error.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.constData()), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, cipher, cipherLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1)
    throw DataProtectionError("protected value failed authentication");
  return plain;
}

}  // namespace norvo
