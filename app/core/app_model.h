#pragma once
// The app's small persistent session store over the preference store: the
// signed-in user, the backend token, the voice notes of unfinished
// recordings and the last sign-in method. Class-level only; main engine only.
//
// The token and the user (which carries tokens) are kept protected at rest;
// older unprotected values are still read and the next save protects them.
// Neither is ever logged.

#include <QCoroTask>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data/models/app_token.h"
#include "data/models/user_do.h"
#include "data/models/voice_note_data.h"
#include "support/value_notifier.h"

namespace norvo {

class PreferenceStore;
class DataProtector;

class AppModel {
 public:
  AppModel() = delete;

  // True exactly when the last operation that set it saw a stored user.
  static ValueNotifier<bool>& isLoggedInNotifier();

  // Opens the preference store (the process-wide one unless tests pass
  // their own) and sets the signed-in flag; returns true.
  static QCoro::Task<bool> init(std::shared_ptr<PreferenceStore> store = nullptr,
                                std::shared_ptr<DataProtector> protector = nullptr);

  static QCoro::Task<> saveAppToken(AppToken token);
  // A stored token that cannot be unprotected or decoded is removed and
  // reads as absent.
  static std::optional<AppToken> getAppToken();

  // An account that names no id (no uid, no e-mail) is given one of its own
  // for the session when none is stored yet (see getSessionAccountId).
  static QCoro::Task<> saveUser(UserDo user);
  // Same rule as getAppToken.
  static std::optional<UserDo> getUser();

  // A sign-in begins a new session: the former session's own id goes, and
  // `user` gets a fresh one when it names no id. Called before the sign-in
  // stores its token, so the account has its identity from its first call.
  static void beginSession(const UserDo& user);
  // The id of the signed-in session when its sign-in named no account id: a
  // random id made at that sign-in (never an e-mail or a token), kept with the
  // session across restarts and wiped with it at logout, so that the requests
  // of such an account are tied to it like those of any other account.
  static std::optional<std::string> getSessionAccountId();

  static QCoro::Task<std::vector<VoiceNoteData>> getVoiceNotes();
  static QCoro::Task<> saveUpdateVoiceNote(VoiceNoteData note);
  static QCoro::Task<> deleteVoiceNote(std::optional<std::string> sessionId);
  static QCoro::Task<> clearVoiceNotes();

  static QCoro::Task<> saveLastLoginMethod(std::string method);
  static std::optional<std::string> getLastLoginMethod();
  static std::optional<std::string> getFCMToken();

  // Empties the whole preference store but keeps the last login method.
  static QCoro::Task<> clearAllData();
  // The same, also keeping the keys in `keep` (the records of recordings
  // that a logout keeps for their user).
  static QCoro::Task<> clearAllData(std::set<std::string> keep);

  // The store opened by init; throws std::logic_error before init.
  static PreferenceStore& store();

 private:
  static DataProtector& protector();
  static std::optional<Json> readProtectedJson(const char* key);
  static void writeProtectedJson(const char* key, const Json& value);
  // Read, change and write the list without yielding in between, so two
  // overlapping updates cannot lose one another.
  static std::vector<VoiceNoteData> readVoiceNotes();
  static void writeVoiceNotes(const std::vector<VoiceNoteData>& notes);
  // Makes the session's own id when `user` names no id and none is stored.
  static void ensureSessionAccountId(const UserDo& user);
};

}  // namespace norvo
