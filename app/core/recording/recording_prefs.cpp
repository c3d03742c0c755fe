/*
 * Supplies the recording engine's key-value preferences. An adapter forwards each typed get, set
 * and remove unchanged to the process-wide PreferenceStore. A single process-wide slot holds
 * whichever RecordingPrefs is in use, and fills itself with that adapter on first read when
 * nothing was installed.
 */
#include "core/recording/recording_prefs.h"

#include "data/datasource/local/preference_store.h"

namespace norvo {
namespace {

class PreferenceStorePrefs final : public RecordingPrefs {
 public:
  std::optional<int64_t> getInt(const std::string& key) override { return store()->getInt(key); }
  void setInt(const std::string& key, int64_t value) override { store()->setInt(key, value); }
  std::optional<std::string> getString(const std::string& key) override { return store()->getString(key); }
  void setString(const std::string& key, const std::string& value) override { store()->setString(key, value); }
  std::optional<bool> getBool(const std::string& key) override { return store()->getBool(key); }
  void setBool(const std::string& key, bool value) override { store()->setBool(key, value); }
  std::optional<std::vector<std::string>> getStringList(const std::string& key) override {
    return store()->getStringList(key);
  }
  void setStringList(const std::string& key, const std::vector<std::string>& value) override {
    store()->setStringList(key, value);
  }
  void remove(const std::string& key) override { store()->remove(key); }

 private:
  // Looked up on every call: the process-wide store may be replaced.
  static std::shared_ptr<PreferenceStore> store() { return PreferenceStore::instance(); }
};

// A function-local static, so the slot is created on first use and shared by every caller in the
// process.
std::shared_ptr<RecordingPrefs>& installed() {
  static std::shared_ptr<RecordingPrefs> prefs;
  return prefs;
}

}  // namespace

// Fills the slot lazily, so after setRecordingPrefs(nullptr) the next call builds a fresh adapter
// rather than returning null.
std::shared_ptr<RecordingPrefs> recordingPrefs() {
  auto& p = installed();
  if (!p) p = std::make_shared<PreferenceStorePrefs>();
  return p;
}

// Only later calls see the new prefs; callers that already hold the old shared_ptr keep using it.
void setRecordingPrefs(std::shared_ptr<RecordingPrefs> prefs) { installed() = std::move(prefs); }

}  // namespace norvo
