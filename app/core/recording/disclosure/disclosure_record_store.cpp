/*
 * Keeps one disclosure record per session as JSON text in the recording preference store, under
 * the key built from the session id.
 */
#include "core/recording/disclosure/disclosure_record_store.h"

#include <stdexcept>

#include "core/recording/recording_prefs.h"

namespace norvo {

QCoro::Task<> DisclosureRecordStore::save(std::string sessionId, DisclosureRecord record) {
  recordingPrefs()->setString(keyFor(sessionId), record.toJson().dump());
  co_return;
}

QCoro::Task<std::optional<Json>> DisclosureRecordStore::read(std::string sessionId) {
  auto text = recordingPrefs()->getString(keyFor(sessionId));
  if (!text) co_return std::nullopt;
  auto parsed = parseJson(*text);
  // Text that does not parse and valid JSON of another kind, such as an array, both throw; only a
  // missing key gives nothing.
  if (!parsed || !parsed->is_object())
    throw std::runtime_error("stored disclosure record for " + sessionId + " is not a JSON object");
  co_return parsed;
}

QCoro::Task<> DisclosureRecordStore::remove(std::string sessionId) {
  recordingPrefs()->remove(keyFor(sessionId));
  co_return;
}

}  // namespace norvo
