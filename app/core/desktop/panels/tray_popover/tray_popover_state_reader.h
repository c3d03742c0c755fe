#pragma once
// Reading the host's state map key by key: a missing key or a null gives the
// field's default quietly; a value of another kind gives the default too,
// with a log line written once per key and problem, so one bad key never
// freezes the popover on an old picture.

#include <optional>
#include <set>
#include <string>

#include "toolkit/encodable_value.h"

namespace norvo {

class PanelDecodeLog {
 public:
  explicit PanelDecodeLog(std::string tag) : tag_(std::move(tag)) {}
  // "<tag> state key \"<key>\": <what>; default used", the first time only.
  void problem(const std::string& key, const std::string& what);

 private:
  std::string tag_;
  std::set<std::string> seen_;
};

class PanelStateReader {
 public:
  PanelStateReader(const EncodableMap& map, PanelDecodeLog& log) : map_(map), log_(log) {}

  // True only for the boolean true.
  bool flag(const std::string& key) const;
  // A finite number of any kind, truncated toward zero.
  std::optional<int64_t> integer(const std::string& key) const;
  std::optional<std::string> text(const std::string& key) const;
  std::string text(const std::string& key, const std::string& fallback) const;
  std::optional<EncodableValue::Bytes> bytes(const std::string& key) const;
  // The raw value, nullptr when missing or null.
  const EncodableValue* value(const std::string& key) const;
  void unknownValue(const std::string& key, const std::string& value) const;
  PanelDecodeLog& log() const { return log_; }

 private:
  void wrongKind(const std::string& key, const char* wanted) const;

  const EncodableMap& map_;
  PanelDecodeLog& log_;
};

}  // namespace norvo
