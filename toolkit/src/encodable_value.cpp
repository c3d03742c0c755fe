#include "toolkit/encodable_value.h"

#include <sstream>

namespace norvo {

EncodableMap::EncodableMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

void EncodableMap::set(EncodableValue key, EncodableValue value) {
  if (auto* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const EncodableValue* EncodableMap::find(const EncodableValue& key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

EncodableValue* EncodableMap::find(const EncodableValue& key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

bool EncodableMap::erase(const EncodableValue& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool EncodableMap::operator==(const EncodableMap& other) const { return entries_ == other.entries_; }

const EncodableValue* EncodableValue::field(const std::string& key) const {
  const auto* map = getIf<EncodableMap>();
  if (!map) return nullptr;
  return map->find(EncodableValue(key));
}

std::optional<std::string> EncodableValue::stringField(const std::string& key) const {
  const auto* v = field(key);
  if (v && v->is<std::string>()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<int64_t> EncodableValue::intField(const std::string& key) const {
  const auto* v = field(key);
  if (!v) return std::nullopt;
  if (v->is<int32_t>()) return v->get<int32_t>();
  if (v->is<int64_t>()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<double> EncodableValue::numberField(const std::string& key) const {
  const auto* v = field(key);
  if (!v) return std::nullopt;
  if (v->is<double>()) return v->get<double>();
  if (auto i = intField(key)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<bool> EncodableValue::boolField(const std::string& key) const {
  const auto* v = field(key);
  if (v && v->is<bool>()) return v->get<bool>();
  return std::nullopt;
}

namespace {
void writeDebug(std::ostringstream& out, const EncodableValue& value) {
  const auto& v = value.variant();
  switch (v.index()) {
    case 0: out << "null"; break;
    case 1: out << (std::get<bool>(v) ? "true" : "false"); break;
    case 2: out << std::get<int32_t>(v) << "i32"; break;
    case 3: out << std::get<int64_t>(v) << "i64"; break;
    case 4: out << std::get<double>(v) << "d"; break;
    case 5: out << '"' << std::get<std::string>(v) << '"'; break;
    case 6: out << "bytes[" << std::get<EncodableValue::Bytes>(v).size() << "]"; break;
    case 7: out << "i32list[" << std::get<EncodableValue::Int32List>(v).size() << "]"; break;
    case 8: out << "i64list[" << std::get<EncodableValue::Int64List>(v).size() << "]"; break;
    case 9: out << "f64list[" << std::get<EncodableValue::Float64List>(v).size() << "]"; break;
    case 10: {
      out << '[';
      bool first = true;
      for (const auto& e : std::get<EncodableList>(v)) {
        if (!first) out << ", ";
        first = false;
        writeDebug(out, e);
      }
      out << ']';
      break;
    }
    case 11: {
      out << '{';
      bool first = true;
      for (const auto& [k, val] : std::get<EncodableMap>(v)) {
        if (!first) out << ", ";
        first = false;
        writeDebug(out, k);
        out << ": ";
        writeDebug(out, val);
      }
      out << '}';
      break;
    }
  }
}
}  // namespace

std::string EncodableValue::debugString() const {
  std::ostringstream out;
  writeDebug(out, *this);
  return out.str();
}

}  // namespace norvo
