#pragma once
// Typed reads of backend and stored records: an absent or null key is an
// absent field; a present value of another JSON type is a DecodeError that
// names the key, never the value.

#include <optional>
#include <stdexcept>
#include <string>

#include "support/json.h"

namespace norvo {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline void requireObject(const Json& j, const char* record) {
  if (!j.is_object()) throw DecodeError(std::string(record) + ": not a JSON object");
}

inline std::optional<std::string> optText(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw DecodeError(std::string("\"") + key + "\": expected text");
  return it->get<std::string>();
}

inline std::optional<bool> optFlag(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw DecodeError(std::string("\"") + key + "\": expected a flag");
  return it->get<bool>();
}

inline Json textOrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace norvo
