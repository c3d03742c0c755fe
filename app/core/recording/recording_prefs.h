#pragma once
// The slice of the preference store that the recording engine's small stores
// (acked-through mark, disclosure record, setting and unmute marker) use. By default it is
// the app's PreferenceStore; tests and other owners may install another.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class RecordingPrefs {
 public:
  virtual ~RecordingPrefs() = default;
  virtual std::optional<int64_t> getInt(const std::string& key) = 0;
  virtual void setInt(const std::string& key, int64_t value) = 0;
  virtual std::optional<std::string> getString(const std::string& key) = 0;
  virtual void setString(const std::string& key, const std::string& value) = 0;
  virtual std::optional<bool> getBool(const std::string& key) = 0;
  virtual void setBool(const std::string& key, bool value) = 0;
  virtual std::optional<std::vector<std::string>> getStringList(const std::string& key) = 0;
  virtual void setStringList(const std::string& key, const std::vector<std::string>& value) = 0;
  virtual void remove(const std::string& key) = 0;
};

// The installed prefs, or the adapter over PreferenceStore::instance().
std::shared_ptr<RecordingPrefs> recordingPrefs();
// nullptr goes back to the default.
void setRecordingPrefs(std::shared_ptr<RecordingPrefs> prefs);

}  // namespace norvo
