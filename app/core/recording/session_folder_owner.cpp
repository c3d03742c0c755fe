#include "core/recording/session_folder_owner.h"

#include <QCryptographicHash>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "core/account_scope.h"
#include "core/app_model.h"
#include "data/datasource/local/preference_store.h"
#include "support/logging.h"
#include "toolkit/session_paths.h"

namespace norvo::session_folder_owner {

namespace {

using Json = nlohmann::ordered_json;

// A mark is a few dozen bytes; anything longer is not one.
constexpr off_t kMaxMarkBytes = 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string errnoText(int error) { return std::strerror(error); }

// Every missing level of `path` is made with owner-only access; an existing
// level must be a folder (audio_raw itself may be a link the user made).
bool makeLevels(const std::string& path) {
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0) {
      struct stat st {};
      if (errno != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    if (pos == std::string::npos) return true;
  }
}

// The session folder, opened without following a link at it.
int openSessionFolder(const std::string& sessionId, std::string& why) {
  const auto dir = session_paths::sessionChunkDir(sessionId);
  if (!dir) {
    why = "malformed session id";
    return -1;
  }
  const int fd = ::open(QFile::encodeName(*dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) why = errno == ENOENT ? "no folder" : errno == ELOOP || errno == ENOTDIR ? "not a folder" : errnoText(errno);
  return fd;
}

}  // namespace

std::optional<std::string> signedInAccount() {
  // The scope's own reading, so a folder and an answer of the same sign-in
  // always name the same account.
  std::string account = AccountScope::currentAccount();
  if (account.empty()) return std::nullopt;
  return account;
}

std::string accountDigest(const std::string& accountId) {
  const QByteArray input = QByteArrayLiteral("norvo session folder owner v2\n") + QByteArray::fromStdString(accountId);
  return QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex().toStdString();
}

namespace {

// Marks of the earlier form: a digest of the bare uid (the stored user's,
// else the token's) or of "session:<id>" for a made-up id.
std::string legacyDigest(const std::string& bareId) {
  const QByteArray input = QByteArrayLiteral("norvo session folder owner\n") + QByteArray::fromStdString(bareId);
  return QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex().toStdString();
}

// What the earlier form wrote for the account signed in now, when it wrote
// anything. A uid spelled "session:<id>" had the same digest as that made-up
// id: such a mark means the made-up id, never that uid.
std::optional<std::string> legacyAccount() {
  auto uidLike = [](const std::string& id) -> std::optional<std::string> {
    if (id.empty() || id.rfind("session:", 0) == 0) return std::nullopt;
    return id;
  };
  try {
    if (auto user = AppModel::getUser(); user && user->uid && !user->uid->empty()) return uidLike(*user->uid);
    if (auto session = AppModel::getSessionAccountId()) return "session:" + *session;
    if (auto token = AppModel::getAppToken(); token && token->userId) return uidLike(*token->userId);
  } catch (const std::exception&) {
    // No store: no one is signed in.
  }
  return std::nullopt;
}

}  // namespace

bool isSignedInAccounts(const Mark& mark) {
  const auto account = signedInAccount();
  if (!account) return false;
  if (mark.account == accountDigest(*account)) return true;
  const auto legacy = legacyAccount();
  return legacy && mark.account == legacyDigest(*legacy);
}

bool prepareSessionFolder(const std::string& sessionId, int channels) {
  const auto account = signedInAccount();
  if (!account) {
    logLine("Session folder " + loggedValue(sessionId, 64) + " has no owner mark: no signed-in account is known");
    return false;
  }
  return writeMark(sessionId, *account, channels);
}

bool writeMark(const std::string& sessionId, const std::string& accountId, int channels) {
  auto fail = [&](const std::string& why) {
    logLine("Could not mark session folder " + loggedValue(sessionId, 64) + " with its account: " + why);
    return false;
  };
  const auto dir = session_paths::sessionChunkDir(sessionId);
  if (!dir) return fail("malformed session id");
  if (!makeLevels(QFile::encodeName(*dir).toStdString())) return fail("the folder cannot be made");
  std::string why;
  Fd folder(openSessionFolder(sessionId, why));
  if (folder.get() < 0) return fail(why);
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) return fail("the folder is not ours");
  ::fchmod(folder.get(), 0700);

  const Json body{{"account", accountDigest(accountId)}, {"channels", channels == 2 ? 2 : 1}};
  const std::string text = body.dump() + "\n";
  // Written beside and renamed into place, so a reader never sees half a mark.
  const std::string temp = std::string(kMarkName) + ".new";
  ::unlinkat(folder.get(), temp.c_str(), 0);
  Fd file(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(errnoText(errno));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(file.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::unlinkat(folder.get(), temp.c_str(), 0);
      return fail(errnoText(error));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // No fsync: this runs just before the capture starts, on the thread that
  // starts it, and the session's record (synced) is what uploads it after
  // a crash; the mark only matters once the record is gone.
  if (::close(file.release()) != 0) {
    const int error = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return fail(errnoText(error));
  }
  if (::renameat(folder.get(), temp.c_str(), folder.get(), kMarkName) != 0) {
    const int error = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return fail(errnoText(error));
  }
  return true;
}

std::optional<Mark> readMark(const std::string& sessionId, std::string* why) {
  std::string reason;
  auto none = [&](std::string text) -> std::optional<Mark> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  Fd folder(openSessionFolder(sessionId, reason));
  if (folder.get() < 0) return none(reason);
  // Non-blocking: a FIFO put there must not hold the scan.
  Fd file(::openat(folder.get(), kMarkName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return none(errno == ENOENT ? "no owner mark" : errno == ELOOP ? "the mark is a link" : errnoText(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return none(errnoText(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 || st.st_size > kMaxMarkBytes)
    return none("the mark is not a file of ours");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("account") || !j["account"].is_string())
    return none("the mark does not parse");
  Mark mark;
  mark.account = j["account"].get<std::string>();
  if (mark.account.size() != 64) return none("the mark does not parse");
  mark.channels = j.value("channels", 1) == 2 ? 2 : 1;
  return mark;
}

std::set<std::string> undeletedFolders() {
  std::set<std::string> ids;
  try {
    const auto text = AppModel::store().getString(kUndeletedKey);
    if (!text) return ids;
    const Json j = Json::parse(*text, nullptr, false);
    if (!j.is_array()) return ids;
    for (const auto& id : j)
      if (id.is_string() && session_paths::isValidSessionId(id.get<std::string>())) ids.insert(id.get<std::string>());
  } catch (const std::exception& e) {
    logLine(std::string("Session folders left by a wipe unreadable: ") + e.what());
  }
  return ids;
}

void setUndeletedFolders(const std::set<std::string>& sessionIds) {
  auto& prefs = AppModel::store();
  if (sessionIds.empty()) {
    prefs.remove(kUndeletedKey);
    return;
  }
  prefs.setString(kUndeletedKey, Json(std::vector<std::string>(sessionIds.begin(), sessionIds.end())).dump());
}

void rememberUndeleted(const std::string& sessionId) {
  try {
    auto ids = undeletedFolders();
    if (!ids.insert(sessionId).second) return;
    setUndeletedFolders(ids);
  } catch (const std::exception& e) {
    logLine("Could not remember the undeleted session folder " + loggedValue(sessionId, 64) + ": " + e.what());
  }
}

}  // namespace norvo::session_folder_owner
