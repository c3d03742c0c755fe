/*
 * Implements the binary value format declared in the header. A Writer appends to a QByteArray, and
 * a Reader walks a byte buffer with a position that only moves forward. Encoding switches on the
 * EncodableValue variant index and decoding switches on the type tag. A method call is two values
 * back to back (name, then arguments). A reply envelope is a kind byte, 0 for success and 1 for
 * error, followed by its values. Every top-level decode ends with expectEnd, so bytes left over
 * after a complete message are an error as well.
 */
#include "toolkit/standard_method_codec.h"

#include <cstring>
#include <unordered_map>

namespace norvo {
namespace {

// These numbers are what goes on the wire; changing one breaks the decoding of data encoded with
// the old number.
enum Tag : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kBytes = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
};

class Writer {
 public:
  QByteArray out;

  void byte(uint8_t b) { out.append(static_cast<char>(b)); }
  void raw(const void* data, size_t n) { out.append(static_cast<const char*>(data), static_cast<qsizetype>(n)); }
  template <typename T>
  void number(T v) {
    uint8_t buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));  // little-endian hosts only
    raw(buf, sizeof(T));
  }
  // For example, 10 is written as the single byte 0x0a; 300 as 254 followed by 2c 01; 70000 as 255
  // followed by 70 11 01 00. A size above the uint32 range throws before any byte is written.
  void size(size_t n) {
    if (n < 254) {
      byte(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
      byte(254);
      number<uint16_t>(static_cast<uint16_t>(n));
    } else {
      if (n > 0xffffffffu) throw CodecError("value too large to encode");
      byte(255);
      number<uint32_t>(static_cast<uint32_t>(n));
    }
  }
  // The length counts bytes, not characters.
  void string(const std::string& s) {
    size(s.size());
    raw(s.data(), s.size());
  }

  void value(const EncodableValue& value) {
    const auto& v = value.variant();
    switch (v.index()) {
      case 0: byte(kNull); break;
      // A bool is carried by its tag alone, with no payload.
      case 1: byte(std::get<bool>(v) ? kTrue : kFalse); break;
      case 2: byte(kInt32); number(std::get<int32_t>(v)); break;
      case 3: byte(kInt64); number(std::get<int64_t>(v)); break;
      case 4: byte(kFloat64); number(std::get<double>(v)); break;
      case 5: byte(kString); string(std::get<std::string>(v)); break;
      case 6: {
        const auto& b = std::get<EncodableValue::Bytes>(v);
        byte(kBytes);
        size(b.size());
        raw(b.data(), b.size());
        break;
      }
      case 7: list(kInt32List, std::get<EncodableValue::Int32List>(v)); break;
      case 8: list(kInt64List, std::get<EncodableValue::Int64List>(v)); break;
      case 9: list(kFloat64List, std::get<EncodableValue::Float64List>(v)); break;
      case 10: {
        const auto& l = std::get<EncodableList>(v);
        byte(kList);
        size(l.size());
        // this-> is needed because the parameter named value hides the member function.
        for (const auto& e : l) this->value(e);
        break;
      }
      case 11: {
        const auto& m = std::get<EncodableMap>(v);
        byte(kMap);
        size(m.size());
        // Keys and values alternate in the map's stored order, so a decoded map has the same
        // order.
        for (const auto& [k, val] : m) {
          this->value(k);
          this->value(val);
        }
        break;
      }
    }
  }

 private:
  // A typed list is its tag, its count, then the raw elements back to back with no padding.
  template <typename T>
  void list(uint8_t tag, const std::vector<T>& l) {
    byte(tag);
    size(l.size());
    for (const auto& e : l) number(e);
  }
};

class Reader {
 public:
  // The Reader does not own the bytes: the QByteArray has to outlive it.
  explicit Reader(const QByteArray& in) : data_(reinterpret_cast<const uint8_t*>(in.constData())), size_(static_cast<size_t>(in.size())) {}

  bool atEnd() const { return pos_ == size_; }
  size_t remaining() const { return size_ - pos_; }

  uint8_t byte() {
    need(1);
    return data_[pos_++];
  }
  template <typename T>
  T number() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  // Any size up to the uint32 range can come back, far more than the input may hold; callers check
  // it against what is left through need or remaining.
  size_t size() {
    uint8_t b = byte();
    if (b < 254) return b;
    if (b == 254) return number<uint16_t>();
    return number<uint32_t>();
  }
  // need(n) runs before the string is built, so a length larger than the input throws instead of
  // reading past the end.
  std::string string() {
    size_t n = size();
    need(n);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

  // The root value is depth 0 and each list or map element is one level deeper. Reading a value
  // deeper than kMaxDepth throws, which bounds the recursion of hostile input.
  EncodableValue value(int depth = 0) {
    if (depth > StandardMethodCodec::kMaxDepth) throw CodecError("value nested too deeply");
    uint8_t tag = byte();
    switch (tag) {
      case kNull: return EncodableValue();
      case kTrue: return EncodableValue(true);
      case kFalse: return EncodableValue(false);
      case kInt32: return EncodableValue(number<int32_t>());
      case kInt64: return EncodableValue(number<int64_t>());
      case kFloat64: return EncodableValue(number<double>());
      case kString: return EncodableValue(string());
      case kBytes: {
        size_t n = size();
        need(n);
        EncodableValue::Bytes b(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return EncodableValue(std::move(b));
      }
      case kInt32List: return EncodableValue(list<int32_t>());
      case kInt64List: return EncodableValue(list<int64_t>());
      case kFloat64List: return EncodableValue(list<double>());
      case kList: {
        size_t n = size();
        // Every element takes at least one byte: refuse counts the input cannot hold.
        need(n);
        EncodableList l;
        l.reserve(n);
        for (size_t i = 0; i < n; ++i) l.push_back(value(depth + 1));
        return EncodableValue(std::move(l));
      }
      case kMap: {
        size_t n = size();
        // Each entry takes at least two bytes (a key tag and a value tag), so a count above half
        // of what is left cannot fit.
        if (n > remaining() / 2) throw CodecError("truncated map");
        // Keys are indexed by hash as they arrive: a search of the entries
        // per key would make a large map quadratic. A repeated key keeps its
        // first position and takes the later value.
        std::vector<EncodableMap::Entry> entries;
        std::unordered_multimap<size_t, size_t> index;
        entries.reserve(n);
        index.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          EncodableValue k = value(depth + 1);
          EncodableValue v = value(depth + 1);
          // A key holding NaN is neither indexed nor searched for, so each such key becomes an
          // entry of its own.
          bool neverEqual = false;
          const size_t h = k.hash(neverEqual);
          bool replaced = false;
          if (!neverEqual) {
            auto [from, to] = index.equal_range(h);
            for (auto it = from; it != to && !replaced; ++it) {
              // A full equality check follows every hash match, because distinct keys can share a
              // hash.
              if (entries[it->second].first == k) {
                entries[it->second].second = std::move(v);
                replaced = true;
              }
            }
            if (!replaced) index.emplace(h, entries.size());
          }
          if (!replaced) entries.emplace_back(std::move(k), std::move(v));
        }
        // The entries are already merged by key here, which is what fromDistinctEntries requires.
        return EncodableValue(EncodableMap::fromDistinctEntries(std::move(entries)));
      }
      // Any other tag, including numbers left out of the enum, is refused.
      default: throw CodecError("unknown type tag " + std::to_string(tag));
    }
  }

 private:
  void need(size_t n) const {
    // Written as a subtraction so that a huge n cannot overflow pos_ + n; this relies on pos_
    // never passing size_.
    if (n > size_ - pos_) throw CodecError("truncated message");
  }
  template <typename T>
  std::vector<T> list() {
    size_t n = size();
    // Dividing instead of multiplying keeps n * sizeof(T) from overflowing before the check.
    if (n > remaining() / sizeof(T)) throw CodecError("truncated list");
    std::vector<T> l(n);
    if (n) std::memcpy(l.data(), data_ + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return l;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Called after every top-level decode.
void expectEnd(const Reader& r) {
  if (!r.atEnd()) throw CodecError("trailing bytes after message");
}

}  // namespace

QByteArray StandardMethodCodec::encodeValue(const EncodableValue& value) {
  Writer w;
  w.value(value);
  return w.out;
}

EncodableValue StandardMethodCodec::decodeValue(const QByteArray& bytes) {
  Reader r(bytes);
  EncodableValue v = r.value();
  expectEnd(r);
  return v;
}

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  Writer w;
  w.value(EncodableValue(call.method));
  w.value(call.arguments);
  return w.out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray& bytes) {
  Reader r(bytes);
  EncodableValue method = r.value();
  if (!method.is<std::string>()) throw CodecError("method name is not a string");
  // The arguments value has to follow the name; a call that ends right after the name is truncated
  // and throws.
  MethodCall call{method.get<std::string>(), r.value()};
  expectEnd(r);
  return call;
}

// Even a null success value takes two bytes, so a success envelope is never confused with the
// empty not-implemented reply.
QByteArray StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue& value) {
  Writer w;
  w.byte(0);
  w.value(value);
  return w.out;
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const std::string& code, const std::string& message,
                                                    const EncodableValue& details) {
  Writer w;
  w.byte(1);
  w.value(EncodableValue(code));
  w.value(EncodableValue(message));
  w.value(details);
  return w.out;
}

QByteArray StandardMethodCodec::encodeResult(const MethodResult& result) {
  switch (result.kind) {
    case MethodResult::Kind::success: return encodeSuccessEnvelope(result.value);
    case MethodResult::Kind::error:
      return encodeErrorEnvelope(result.errorCode, result.errorMessage, result.errorDetails);
    // Not implemented is sent as an empty envelope.
    case MethodResult::Kind::notImplemented: return {};
  }
  return {};
}

MethodResult StandardMethodCodec::decodeEnvelope(const QByteArray& bytes) {
  // Checked before reading, since the empty reply has no kind byte.
  if (bytes.isEmpty()) return MethodResult::notImplemented();
  Reader r(bytes);
  uint8_t kind = r.byte();
  if (kind == 0) {
    MethodResult res = MethodResult::success(r.value());
    expectEnd(r);
    return res;
  }
  if (kind == 1) {
    EncodableValue code = r.value();
    EncodableValue message = r.value();
    EncodableValue details = r.value();
    expectEnd(r);
    // The type checks come after expectEnd, so trailing bytes are reported before a wrong type.
    if (!code.is<std::string>()) throw CodecError("error code is not a string");
    // A null message is accepted as empty text; any other non-string message throws.
    std::string msg = message.is<std::string>() ? message.get<std::string>() : std::string();
    if (!message.is<std::string>() && !message.isNull()) throw CodecError("error message is not a string");
    return MethodResult::error(code.get<std::string>(), msg, std::move(details));
  }
  throw CodecError("unknown envelope kind " + std::to_string(kind));
}

}  // namespace norvo
