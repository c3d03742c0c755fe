#pragma once
// Values that travel on the method channels between the host and the app's
// engines. Type-exact: an int32 is not an int64 is not a double, and a map
// keeps the order in which its entries were inserted.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace norvo {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;

// Insertion-ordered map with keys of any value type. Lookups are linear: the
// maps the app builds hold a handful of entries.
class EncodableMap {
 public:
  using Entry = std::pair<EncodableValue, EncodableValue>;
  EncodableMap() = default;
  EncodableMap(std::initializer_list<Entry> entries);
  // Takes `entries` as they are: the caller guarantees distinct keys (the
  // decoder indexes keys itself, so large maps do not cost a search each).
  static EncodableMap fromDistinctEntries(std::vector<Entry> entries);

  // Replaces the value of an existing key in place (keeping its position),
  // otherwise appends.
  void set(EncodableValue key, EncodableValue value);
  const EncodableValue* find(const EncodableValue& key) const;
  EncodableValue* find(const EncodableValue& key);
  bool contains(const EncodableValue& key) const { return find(key) != nullptr; }
  bool erase(const EncodableValue& key);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  bool operator==(const EncodableMap& other) const;

 private:
  std::vector<Entry> entries_;
};

class EncodableValue {
 public:
  using Bytes = std::vector<uint8_t>;
  using Int32List = std::vector<int32_t>;
  using Int64List = std::vector<int64_t>;
  using Float64List = std::vector<double>;
  using Variant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, Bytes,
                               Int32List, Int64List, Float64List, EncodableList, EncodableMap>;

  EncodableValue() = default;
  EncodableValue(std::nullptr_t) {}
  EncodableValue(bool v) : v_(v) {}
  EncodableValue(int32_t v) : v_(v) {}
  EncodableValue(int64_t v) : v_(v) {}
  EncodableValue(double v) : v_(v) {}
  EncodableValue(const char* v) : v_(std::string(v)) {}
  EncodableValue(std::string v) : v_(std::move(v)) {}
  EncodableValue(Bytes v) : v_(std::move(v)) {}
  EncodableValue(Int32List v) : v_(std::move(v)) {}
  EncodableValue(Int64List v) : v_(std::move(v)) {}
  EncodableValue(Float64List v) : v_(std::move(v)) {}
  EncodableValue(EncodableList v) : v_(std::move(v)) {}
  EncodableValue(EncodableMap v) : v_(std::move(v)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T& get() const { return std::get<T>(v_); }
  template <typename T>
  T& get() { return std::get<T>(v_); }
  template <typename T>
  const T* getIf() const { return std::get_if<T>(&v_); }

  // Map access helpers: nullptr when this is not a map or the key is missing.
  const EncodableValue* field(const std::string& key) const;
  // Text of a string field, or nullopt when missing or of another type.
  std::optional<std::string> stringField(const std::string& key) const;
  // Integer of an int32 or int64 field.
  std::optional<int64_t> intField(const std::string& key) const;
  // Number of an int32, int64 or double field.
  std::optional<double> numberField(const std::string& key) const;
  std::optional<bool> boolField(const std::string& key) const;

  const Variant& variant() const { return v_; }
  bool operator==(const EncodableValue& other) const { return v_ == other.v_; }
  bool operator!=(const EncodableValue& other) const { return !(*this == other); }

  // A short human-readable form for logs and test failures.
  std::string debugString() const;
  // A hash consistent with ==; `neverEqual` is set when the value holds a
  // NaN, which equals nothing (not even itself).
  size_t hash(bool& neverEqual) const;

 private:
  Variant v_;
};

}  // namespace norvo
