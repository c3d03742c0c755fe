#pragma once
// The app's persistent key-value preferences: typed values (text, integer,
// double, flag, text list) under text keys, kept in one JSON file in the
// app-config folder. The file is read once and cached; every change is written
// through atomically, readable by the owner only.

#include <QString>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace norvo {

// A stored value has another type than the one asked for.
class PreferenceTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The preference file could not be written; the change was not taken.
class PreferenceWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PreferenceStore {
 public:
  using Value = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;

  explicit PreferenceStore(QString filePath);

  // The process-wide store over the default file, created on first use.
  static std::shared_ptr<PreferenceStore> instance();
  // Forgets the process-wide store, so the next instance() reads the file
  // again (tests that switch the config folder).
  static void resetInstance();
  // "<app-config folder>/preferences.json".
  static QString defaultFilePath();

  const QString& filePath() const { return filePath_; }

  bool containsKey(const std::string& key);
  std::vector<std::string> keys();

  // Absent when the key is not stored; PreferenceTypeError when it holds
  // another type.
  std::optional<std::string> getString(const std::string& key);
  std::optional<int64_t> getInt(const std::string& key);
  std::optional<double> getDouble(const std::string& key);
  std::optional<bool> getBool(const std::string& key);
  std::optional<std::vector<std::string>> getStringList(const std::string& key);

  // Each change is on disk when these return; on PreferenceWriteError the
  // in-memory copy is left as it was.
  void setString(const std::string& key, std::string value);
  void setInt(const std::string& key, int64_t value);
  // Non-finite values cannot be stored (std::invalid_argument).
  void setDouble(const std::string& key, double value);
  void setBool(const std::string& key, bool value);
  void setStringList(const std::string& key, std::vector<std::string> value);
  void remove(const std::string& key);
  void clear();
  // Removes every key except those in `keep` (kept with their values).
  void clearExcept(const std::set<std::string>& keep);

 private:
  void ensureLoaded();
  void load();
  void set(const std::string& key, Value value);
  void commit(std::map<std::string, Value> next);
  template <typename T>
  std::optional<T> get(const std::string& key, const char* typeName);

  QString filePath_;
  bool loaded_ = false;
  std::map<std::string, Value> values_;
};

}  // namespace norvo
