#pragma once
// Typed reads for the backend's meeting and notification records, on top of
// the common text and flag readers: integers must be written without a
// fraction, "fractional" numbers with a fraction or an exponent.

#include <optional>
#include <string>
#include <vector>

#include "data/models/json_fields.h"

namespace norvo {

inline std::optional<int64_t> optInteger(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) throw DecodeError(std::string("\"") + key + "\": expected an integer");
  return it->get<int64_t>();
}

inline std::optional<double> optNumber(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw DecodeError(std::string("\"") + key + "\": expected a number");
  return it->get<double>();
}

// A number written with a fraction or an exponent ("4.5", "1e3"); a whole
// number such as 4 is refused.
inline std::optional<double> optFractional(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_float()) throw DecodeError(std::string("\"") + key + "\": expected a fractional number");
  return it->get<double>();
}

inline std::optional<std::vector<std::string>> optTextList(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw DecodeError(std::string("\"") + key + "\": expected a list");
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) throw DecodeError(std::string("\"") + key + "\": expected a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A present value must be a JSON object (checked, then handed back).
inline const Json* optObject(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw DecodeError(std::string("\"") + key + "\": expected an object");
  return &*it;
}

inline const Json* optList(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw DecodeError(std::string("\"") + key + "\": expected a list");
  return &*it;
}

inline Json intOrNull(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
inline Json flagOrNull(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace norvo
