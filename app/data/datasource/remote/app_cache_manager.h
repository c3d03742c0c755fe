#pragma once
// The on-disk store of successful GET answers, keyed by the full request URI,
// so both backend clients can answer the same GET while offline. One file per
// entry plus an index; at most 100 entries, and an entry unused for a day is
// dropped by the clean-up. Emptied at sign-in and logout so one user's answers
// never reach the next; each entry also names the account it was fetched for
// (and the wipe generation it was asked in), and is served to that account
// only, so an answer that was still on the wire when the store was emptied is
// not kept for, nor served to, whoever comes next.

#include <QString>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/account_scope.h"
#include "support/json.h"

namespace norvo {

class AppCacheManager {
 public:
  static constexpr const char* kStoreKey = "ApiResponsesCache";
  static constexpr int kMaxEntries = 100;
  static constexpr int64_t kStalePeriodMs = 86'400'000;
  static constexpr int64_t kValidForMs = 2'592'000'000;
  // The largest answer kept (bytes of its JSON text). Real answers are far
  // below it; a larger one would cost its whole size in scrubbing, encoding
  // and writing on every refresh, on the event loop, and its size on disk
  // times the entries. It is used online but not kept, and its key's earlier
  // entry is dropped too, so an offline request misses instead of being
  // answered with what the service no longer says.
  static constexpr size_t kMaxEntryBytes = 1024 * 1024;

  // The process-wide store under the user's cache folder.
  static AppCacheManager& instance();
  // Tests: the process-wide store lives under `parentFolder` from now on.
  static void resetInstance(const QString& parentFolder);

  explicit AppCacheManager(QString folder);

  // The entry's file when the key has an entry of the account signed in now
  // whose file is still on disk. An entry of another account is dropped.
  std::optional<QString> getFileFromCache(const std::string& key);
  // Stores the JSON answer `bytes` under `key` for the account of
  // `askedFor` (the account and generation taken when the request was made;
  // now when none is given), without its credential fields (see
  // `withoutCredentials`); an answer that is not JSON is not kept. An answer
  // asked for before a wipe, a sign-in or an account switch is not kept
  // (false, with a log line). Throws std::runtime_error when it cannot
  // write, or when the answer is over kMaxEntryBytes (the key's entry is
  // dropped then).
  bool putFile(const std::string& key, const QByteArray& bytes, std::optional<AccountScope> askedFor = std::nullopt);
  // The same for an answer already parsed: a large answer is not dumped and
  // parsed again on its way to the disk.
  bool putJson(const std::string& key, const Json& json, std::optional<AccountScope> askedFor = std::nullopt);
  // `json` with every field whose name carries "token", "password" or
  // "secret" (any case, at any depth) removed: credentials never go to disk.
  static Json withoutCredentials(const Json& json);
  // Deletes the cache's own files (the index, the bodies, what a cut-short
  // write left), nothing else that may be in its folder, and advances the
  // wipe generation: answers asked for before are not kept afterwards.
  void emptyCache();
  // Whether `name` is of a form the cache writes its files under.
  static bool isOwnFileName(const QString& name);
  QString folder() const { return folder_; }

 private:
  struct Entry {
    QString file;
    int64_t validTillMs = 0;
    int64_t touchedMs = 0;
    // Whom it was fetched for, and in which wipe generation.
    AccountScope owner;
  };
  void load();
  void save();
  void cleanUp();
  // Drops `key`'s entry and its file, if any, and throws: the answer is
  // over kMaxEntryBytes.
  [[noreturn]] void refuseLarge(const std::string& key);
  // Drops `key`'s entry and its file, if any.
  void drop(const std::string& key);

  QString folder_;
  std::map<std::string, Entry> entries_;
};

}  // namespace norvo
