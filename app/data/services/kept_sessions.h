#pragma once
// Recordings that a logout forced by an expired session kept for their user
// (in the app's preference store, beside the sessions' own marks):
// which user (by id, never by e-mail) and which sessions. The record sits in
// the preference store until that user signs in again (the sessions are then
// uploaded as pending sessions) or another account signs in (they are wiped
// first).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvo {

struct KeptSessions {
  static constexpr const char* kKey = "keptSessions";

  std::string ownerId;
  std::vector<std::string> sessionIds;
  // When their user signed in again (milliseconds since the epoch); absent
  // while nobody has. The age limit of waiting recordings counts from then:
  // the days spent signed out are not the recording's to lose.
  std::optional<int64_t> signedInAgainAtMs;

  // Absent when nothing is kept or the record cannot be read.
  static std::optional<KeptSessions> read();
  void write() const;
  static void forget();
  // Takes one session out of the record (it was delivered or removed); the
  // record goes with its last session.
  static void dropSession(const std::string& sessionId);
  // The moment a stored session's age counts from: its creation, or its
  // user's return when that came later.
  int64_t ageCountsFromMs(const std::string& sessionId, int64_t createdAtMs) const;

  // The preference keys that belong to one session (acked-through mark and
  // disclosure record).
  static std::vector<std::string> preferenceKeysOf(const std::string& sessionId);
  // This record's key and those of its sessions: what a wipe keeps.
  std::set<std::string> preferenceKeys() const;
  // Removes the preference keys of every kept session and the record itself.
  void forgetWithPreferences() const;
};

}  // namespace norvo
