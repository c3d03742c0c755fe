#pragma once
// Recordings that a logout forced by an expired session kept for their user
// (in the app's preference store, beside the sessions' own marks):
// which user (by id, never by e-mail) and which sessions. The record sits in
// the preference store until that user signs in again (the sessions are then
// uploaded as pending sessions) or another account signs in (they are wiped
// first).

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvo {

struct KeptSessions {
  static constexpr const char* kKey = "keptSessions";

  std::string ownerId;
  std::vector<std::string> sessionIds;

  // Absent when nothing is kept or the record cannot be read.
  static std::optional<KeptSessions> read();
  void write() const;
  static void forget();

  // The preference keys that belong to one session (acked-through mark and
  // disclosure record).
  static std::vector<std::string> preferenceKeysOf(const std::string& sessionId);
  // This record's key and those of its sessions: what a wipe keeps.
  std::set<std::string> preferenceKeys() const;
  // Removes the preference keys of every kept session and the record itself.
  void forgetWithPreferences() const;
};

}  // namespace norvo
