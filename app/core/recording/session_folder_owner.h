#pragma once
// Which account a session's chunk folder belongs to. The recorder marks each
// folder with its account before the host writes the first chunk file into
// it, so audio found later without a session record (the record was lost, or
// a wipe could not delete the folder) is uploaded only under the account
// that recorded it, never under whoever is signed in at the time.
//
// The mark holds a digest of the account's identity (never the e-mail or a
// token as such) and the session's channel count, in the file ".owner"
// inside the folder. The identity is the one the account scope uses, with its
// kind: "uid:<uid>", else "email:<e-mail>", else "session:<made-up id>", so an
// account signed in by e-mail alone marks its folders too, and a uid that
// reads like a made-up id never owns that session's folders. Marks written
// before identities carried their kind hold a digest of the bare uid, or of
// "session:<id>" for a made-up id, and keep meaning exactly that. Folders
// that a wipe or a session's deletion could not empty are remembered by
// session id and never taken up: their records are gone on purpose.

#include <optional>
#include <set>
#include <string>

namespace norvo::session_folder_owner {

// The mark's file name inside a session folder.
inline constexpr const char* kMarkName = ".owner";
// Preference key of the session folders that were to be deleted and could
// not be emptied.
inline constexpr const char* kUndeletedKey = "undeletedSessionFolders";

struct Mark {
  std::string account;  // accountDigest of the recording account
  int channels = 1;     // 1 or 2
};

// The signed-in account's identity as the account scope has it
// ("uid:…", "email:…" or "session:…"), when someone is signed in.
std::optional<std::string> signedInAccount();
// What a mark holds for the identity `accountId` ("uid:…", "email:…",
// "session:…").
std::string accountDigest(const std::string& accountId);
// Whether `mark` names the signed-in account: a mark of its identity, or
// one an earlier version wrote for the same account.
bool isSignedInAccounts(const Mark& mark);

// Creates the session folder (0700) and writes its mark (0600) for the
// signed-in account; an existing folder is accepted when it is a real folder
// of ours, never a link. False, logged, when the mark could not be written
// (the recording goes on; its folder is then never taken up without its
// record).
bool prepareSessionFolder(const std::string& sessionId, int channels);
// The same for a given identity (tests, and callers that know the account).
bool writeMark(const std::string& sessionId, const std::string& accountId, int channels);

// The folder's mark; none when the folder or mark is missing, is a link or
// not a regular file of ours with one link, or does not parse. `why` says
// which.
std::optional<Mark> readMark(const std::string& sessionId, std::string* why = nullptr);

// Session folders that a wipe or a session's deletion could not empty.
std::set<std::string> undeletedFolders();
void setUndeletedFolders(const std::set<std::string>& sessionIds);
// Adds one; never throws (logged when the list cannot be written).
void rememberUndeleted(const std::string& sessionId);

}  // namespace norvo::session_folder_owner
