#pragma once
// Protects values at rest with AES-256-GCM under a per-user random key kept in
// an owner-only file in the app-config folder. A protected value is
// "nvp1:" + base64(nonce | ciphertext | tag); anything without that prefix is
// an older unprotected value and is read as it is.

#include <QByteArray>
#include <QString>
#include <memory>
#include <stdexcept>
#include <string>

namespace norvo {

// A protected value that cannot be decrypted: tampered, truncated, or written
// under another key. Never carries the value itself.
class DataProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataProtector {
 public:
  static constexpr const char* kPrefix = "nvp1:";

  explicit DataProtector(QString keyFilePath);

  // The process-wide protector over the default key file.
  static std::shared_ptr<DataProtector> instance();
  static void resetInstance();
  // "<app-config folder>/data_protection.key".
  static QString defaultKeyFilePath();

  static bool isProtected(const std::string& value);

  // Creates the key on first use.
  std::string protect(const std::string& plain);
  // A value without the prefix comes back unchanged; DataProtectionError when
  // a protected value cannot be decrypted.
  std::string unprotect(const std::string& value);
  // Removes a damaged key file moved aside earlier.
  void discardSetAside();

 private:
  const QByteArray& key(bool create);

  QString keyFilePath_;
  QByteArray key_;
};

}  // namespace norvo
