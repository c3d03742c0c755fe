/*
 * Implements the ordered map, hashing, typed field lookups and debug text of EncodableValue.
 * EncodableMap keeps its entries in insertion order in a vector and finds keys by a linear
 * equality scan, so set replaces the value of a known key in place and appends a new key at the
 * end. fromDistinctEntries skips that scan for a caller that has already merged equal keys, as the
 * codec's map decoder does with the help of hash. hash starts from the variant index, folds in the
 * payload, and reports through neverEqual any NaN it meets, since such a value is unequal to
 * itself. The field helpers read a member of a map value by string key and give nullopt for a
 * missing key or an unexpected type.
 */
#include "toolkit/encodable_value.h"

#include <functional>
#include <sstream>

namespace norvo {

// Each entry goes through set, so a key repeated in the list keeps the position of its first
// occurrence and takes the value of its last.
EncodableMap::EncodableMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

// Replacing in place keeps the key where it first appeared. Because find is a linear scan,
// building a map of n distinct keys this way costs about n²/2 comparisons.
void EncodableMap::set(EncodableValue key, EncodableValue value) {
  if (auto* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Linear scan by EncodableValue equality that returns the first match; while keys stay distinct,
// that is the only match.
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

// Removes only the first matching entry and reports whether there was one; later entries move up
// one place and keep their order.
bool EncodableMap::erase(const EncodableValue& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Compares the entry vectors element by element, so the same pairs stored in a different order
// compare unequal.
bool EncodableMap::operator==(const EncodableMap& other) const { return entries_ == other.entries_; }

// Takes the entries as given, with no check of their keys: the caller must ensure no two keys are
// equal, or find and erase will only ever see the first of them.
EncodableMap EncodableMap::fromDistinctEntries(std::vector<Entry> entries) {
  EncodableMap map;
  map.entries_ = std::move(entries);
  return map;
}

namespace {
// Folds one value into a running seed with shifts and an added constant; the result depends on the
// order of the calls, so lists and maps hash in their stored order.
size_t mix(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// d != d holds only for NaN. Such a value sets neverEqual and hashes as 0, because no key lookup
// by equality could ever match it.
size_t hashDouble(double d, bool& neverEqual) {
  if (d != d) {
    neverEqual = true;
    return 0;
  }
  return std::hash<double>{}(d == 0.0 ? 0.0 : d);  // +0.0 == -0.0
}

template <typename List, typename Hash>
size_t hashList(size_t seed, const List& list, Hash&& hash) {
  // The element count is folded in before the elements.
  seed = mix(seed, list.size());
  for (const auto& e : list) seed = mix(seed, hash(e));
  return seed;
}
}  // namespace

// The seed is the variant index, so the same number held as int32 and as int64 starts from
// different seeds. The case numbers follow the variant's order of alternatives, the same order
// Writer::value in the codec switches on.
size_t EncodableValue::hash(bool& neverEqual) const {
  size_t seed = v_.index();
  switch (v_.index()) {
    case 0: return seed;
    case 1: return mix(seed, std::get<bool>(v_));
    case 2: return mix(seed, std::hash<int32_t>{}(std::get<int32_t>(v_)));
    case 3: return mix(seed, std::hash<int64_t>{}(std::get<int64_t>(v_)));
    case 4: return mix(seed, hashDouble(std::get<double>(v_), neverEqual));
    case 5: return mix(seed, std::hash<std::string>{}(std::get<std::string>(v_)));
    // Each byte counts as its own value, with no std::hash call.
    case 6: return hashList(seed, std::get<Bytes>(v_), [](uint8_t b) { return size_t{b}; });
    case 7: return hashList(seed, std::get<Int32List>(v_), [](int32_t i) { return std::hash<int32_t>{}(i); });
    case 8: return hashList(seed, std::get<Int64List>(v_), [](int64_t i) { return std::hash<int64_t>{}(i); });
    case 9:
      return hashList(seed, std::get<Float64List>(v_), [&](double d) { return hashDouble(d, neverEqual); });
    case 10:
      return hashList(seed, std::get<EncodableList>(v_), [&](const EncodableValue& e) { return e.hash(neverEqual); });
    case 11:
      // Each entry adds one combined hash of its key and its value, folded in stored order,
      // consistent with operator== on maps, which also depends on order.
      return hashList(seed, std::get<EncodableMap>(v_).entries(), [&](const EncodableMap::Entry& e) {
        return mix(e.first.hash(neverEqual), e.second.hash(neverEqual));
      });
  }
  return seed;
}

// Only map values have fields. The key is wrapped as a string value, so entries whose keys are of
// any other kind are never found.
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

// Accepts either integer width and widens it to int64; a double or any other kind gives nullopt.
std::optional<int64_t> EncodableValue::intField(const std::string& key) const {
  const auto* v = field(key);
  if (!v) return std::nullopt;
  if (v->is<int32_t>()) return v->get<int32_t>();
  if (v->is<int64_t>()) return v->get<int64_t>();
  return std::nullopt;
}

// A double is returned as it is, and an integer is converted through intField, which looks the key
// up a second time; an int64 above 2^53 may lose precision in the conversion.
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
// Each number carries a suffix naming its kind, so 5 held as int32 prints "5i32" and 5.0 prints
// "5d". Bytes and typed lists print only their length. Strings are quoted without any escaping.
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
      // Map entries print in stored order, with keys and values both written through the same
      // recursion.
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
