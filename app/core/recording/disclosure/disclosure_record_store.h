#pragma once
// Per-session disclosure records, kept as JSON text in the preference store
// until the session's storage is cleared after its upload.

#include <QCoroTask>
#include <optional>
#include <string>

#include "core/recording/disclosure/disclosure_state.h"
#include "support/json.h"

namespace norvo {

class DisclosureRecordStore {
 public:
  static std::string keyFor(const std::string& sessionId) { return "disclosure.record." + sessionId; }

  static QCoro::Task<> save(std::string sessionId, DisclosureRecord record);
  // The stored record as a JSON object, or nothing when none is stored. Throws
  // when the stored text is not a JSON object.
  static QCoro::Task<std::optional<Json>> read(std::string sessionId);
  // Preference store errors reach the caller.
  static QCoro::Task<> remove(std::string sessionId);
};

}  // namespace norvo
