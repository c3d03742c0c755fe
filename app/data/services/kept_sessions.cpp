/*
 * Keeps the kept-sessions record as one JSON string under kKey in the app's preference store, and
 * reads it back while tolerating a damaged record. The static helpers read, rewrite or remove the
 * stored record; the instance methods work on a copy already read. ageCountsFromMs computes when a
 * session's age starts, and preferenceKeys and forgetWithPreferences name or delete the
 * per-session keys built by the acked-through and disclosure stores.
 */
#include "data/services/kept_sessions.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/recording/acked_through_store.h"
#include "core/recording/disclosure/disclosure_record_store.h"
#include "core/app_model.h"
#include "data/datasource/local/preference_store.h"
#include "support/logging.h"

namespace norvo {

using Json = nlohmann::ordered_json;

// Returns nothing when the store throws, the key is absent, the text is not JSON (parsing without
// exceptions gives a discarded value) or owner and sessions lack their types; non-string session
// entries are skipped, and a non-integer signedInAgainAt is ignored.
std::optional<KeptSessions> KeptSessions::read() {
  std::optional<std::string> text;
  try {
    text = AppModel::store().getString(kKey);
  } catch (const std::exception& e) {
    logLine(std::string("Kept recordings record unreadable: ") + e.what());
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  const Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("owner") || !j["owner"].is_string() ||
      !j.contains("sessions") || !j["sessions"].is_array()) {
    logLine("Kept recordings record unreadable - ignored");
    return std::nullopt;
  }
  KeptSessions kept;
  kept.ownerId = j["owner"].get<std::string>();
  for (const auto& id : j["sessions"])
    if (id.is_string()) kept.sessionIds.push_back(id.get<std::string>());
  if (auto at = j.find("signedInAgainAt"); at != j.end() && at->is_number_integer())
    kept.signedInAgainAtMs = at->get<int64_t>();
  return kept;
}

// Overwrites the whole record; signedInAgainAt is left out while unset, which read turns back into
// an empty optional.
void KeptSessions::write() const {
  Json j = Json::object();
  j["owner"] = ownerId;
  j["sessions"] = sessionIds;
  if (signedInAgainAtMs) j["signedInAgainAt"] = *signedInAgainAtMs;
  AppModel::store().setString(kKey, j.dump());
}

void KeptSessions::forget() { AppModel::store().remove(kKey); }

// Reads the record afresh, so an instance already in hand is not updated; an id not in the list
// writes nothing.
void KeptSessions::dropSession(const std::string& sessionId) {
  auto kept = read();
  if (!kept) return;
  const auto before = kept->sessionIds.size();
  std::erase(kept->sessionIds, sessionId);
  if (kept->sessionIds.size() == before) return;
  if (kept->sessionIds.empty())
    forget();
  else
    kept->write();
}

// With a return at 5000 ms, a kept session created at 1000 counts from 5000 and one created at
// 6000 from 6000; a session not in the list, or a record with no return time, counts from its
// creation.
int64_t KeptSessions::ageCountsFromMs(const std::string& sessionId, int64_t createdAtMs) const {
  if (!signedInAgainAtMs || std::find(sessionIds.begin(), sessionIds.end(), sessionId) == sessionIds.end())
    return createdAtMs;
  return std::max(createdAtMs, *signedInAgainAtMs);
}

std::vector<std::string> KeptSessions::preferenceKeysOf(const std::string& sessionId) {
  return {AckedThroughStore::_key(sessionId), DisclosureRecordStore::keyFor(sessionId)};
}

// Includes kKey itself, so a wipe that keeps these keys keeps the record too.
std::set<std::string> KeptSessions::preferenceKeys() const {
  std::set<std::string> keys{kKey};
  for (const auto& id : sessionIds)
    for (auto& key : preferenceKeysOf(id)) keys.insert(std::move(key));
  return keys;
}

// Uses this instance's session list, not the stored one, and removes the record last.
void KeptSessions::forgetWithPreferences() const {
  auto& prefs = AppModel::store();
  for (const auto& id : sessionIds)
    for (const auto& key : preferenceKeysOf(id)) prefs.remove(key);
  prefs.remove(kKey);
}

}  // namespace norvo
