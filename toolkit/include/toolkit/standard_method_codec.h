#pragma once
// Binary encoding of channel values, method calls and reply envelopes.
//
// Value layout: one type byte, then the payload. Sizes use a compact form
// (< 254 in one byte, 254 + uint16, 255 + uint32), numbers are little-endian.
// Decoding checks every length against what is left, so malformed or
// truncated input raises CodecError and never reads past the buffer.

#include <QByteArray>
#include <stdexcept>
#include <string>

#include "toolkit/encodable_value.h"

namespace norvo {

class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

struct MethodResult {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  EncodableValue value;  // the success value
  std::string errorCode;
  std::string errorMessage;
  EncodableValue errorDetails;

  static MethodResult success(EncodableValue v = {}) {
    MethodResult r;
    r.kind = Kind::success;
    r.value = std::move(v);
    return r;
  }
  static MethodResult error(std::string code, std::string message = {}, EncodableValue details = {}) {
    MethodResult r;
    r.kind = Kind::error;
    r.errorCode = std::move(code);
    r.errorMessage = std::move(message);
    r.errorDetails = std::move(details);
    return r;
  }
  static MethodResult notImplemented() { return MethodResult{}; }
  bool isSuccess() const { return kind == Kind::success; }
};

class StandardMethodCodec {
 public:
  static QByteArray encodeValue(const EncodableValue& value);
  static EncodableValue decodeValue(const QByteArray& bytes);

  static QByteArray encodeMethodCall(const MethodCall& call);
  static MethodCall decodeMethodCall(const QByteArray& bytes);

  // An empty envelope is the not-implemented reply.
  static QByteArray encodeSuccessEnvelope(const EncodableValue& value);
  static QByteArray encodeErrorEnvelope(const std::string& code, const std::string& message,
                                        const EncodableValue& details);
  static QByteArray encodeResult(const MethodResult& result);
  static MethodResult decodeEnvelope(const QByteArray& bytes);

  // Deepest nesting of lists and maps accepted when decoding.
  static constexpr int kMaxDepth = 128;
};

}  // namespace norvo
