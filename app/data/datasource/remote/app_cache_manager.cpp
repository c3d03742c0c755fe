#include "data/datasource/remote/app_cache_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>
#include <stdexcept>

#include "support/file_links.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/logging.h"

namespace norvo {

namespace {
std::unique_ptr<AppCacheManager>& slot() {
  static std::unique_ptr<AppCacheManager> instance;
  return instance;
}
constexpr const char* kIndexFile = "index.json";
}  // namespace

AppCacheManager& AppCacheManager::instance() {
  if (!slot()) {
    const QString parent = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    slot() = std::make_unique<AppCacheManager>(QDir(parent).filePath(kStoreKey));
  }
  return *slot();
}

void AppCacheManager::resetInstance(const QString& parentFolder) {
  slot() = std::make_unique<AppCacheManager>(QDir(parentFolder).filePath(kStoreKey));
}

AppCacheManager::AppCacheManager(QString folder) : folder_(std::move(folder)) {
  load();
  cleanUp();
}

void AppCacheManager::load() {
  QFile f(QDir(folder_).filePath(kIndexFile));
  if (!f.open(QIODevice::ReadOnly)) return;
  auto json = parseJson(f.readAll().toStdString());
  if (!json || !json->is_object()) {
    logLine("[AppCacheManager] index unreadable; starting empty");
    return;
  }
  size_t unowned = 0;
  for (const auto& [key, v] : json->items()) {
    if (!v.is_object() || !v.contains("file") || !v["file"].is_string()) continue;
    const QString file = QString::fromStdString(v["file"].get<std::string>());
    // Only bare file names inside our folder: a tampered index cannot point
    // the cache at other files.
    if (file.contains('/') || file.startsWith('.')) continue;
    // An entry that names no account (an earlier version wrote none) cannot
    // be shown to belong to whoever is signed in: it goes.
    auto account = v.find("account");
    if (account == v.end() || !account->is_string()) {
      if (isOwnFileName(file)) QFile::remove(QDir(folder_).filePath(file));
      ++unowned;
      continue;
    }
    AccountScope owner{account->get<std::string>(), 0};
    if (auto g = v.find("generation"); g != v.end() && g->is_number_unsigned()) owner.generation = g->get<uint64_t>();
    entries_[key] = Entry{file, v.value("validTill", int64_t{0}), v.value("touched", int64_t{0}), std::move(owner)};
  }
  if (unowned > 0) {
    logLine("[AppCacheManager] " + std::to_string(unowned) + " entries that name no account dropped");
    try {
      save();
    } catch (const std::exception& e) {
      logLine(std::string("[AppCacheManager] index not saved: ") + e.what());
    }
  }
}

void AppCacheManager::save() {
  if (!QDir().mkpath(folder_)) throw std::runtime_error("cannot create the cache folder");
  Json index = Json::object();
  for (const auto& [key, e] : entries_)
    index[key] = {{"file", e.file.toStdString()},
                  {"validTill", e.validTillMs},
                  {"touched", e.touchedMs},
                  {"account", e.owner.account},
                  {"generation", e.owner.generation}};
  const QString indexPath = QDir(folder_).filePath(kIndexFile);
  if (!replaceSymbolicLink(indexPath, "[AppCacheManager]")) throw std::runtime_error("cannot write the cache index");
  QSaveFile out(indexPath);
  if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::fromStdString(index.dump())) < 0 || !out.commit())
    throw std::runtime_error("cannot write the cache index");
}

void AppCacheManager::cleanUp() {
  const int64_t now = appClock().nowMs();
  bool changed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.touchedMs > kStalePeriodMs) {
      QFile::remove(QDir(folder_).filePath(it->second.file));
      it = entries_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // Beyond the limit the least recently used entries go first.
  while (static_cast<int>(entries_.size()) > kMaxEntries) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.touchedMs < oldest->second.touchedMs) oldest = it;
    QFile::remove(QDir(folder_).filePath(oldest->second.file));
    entries_.erase(oldest);
    changed = true;
  }
  if (changed) {
    try {
      save();
    } catch (const std::exception& e) {
      logLine(std::string("[AppCacheManager] clean-up not saved: ") + e.what());
    }
  }
}

std::optional<QString> AppCacheManager::getFileFromCache(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.owner.account != AccountScope::currentAccount()) {
    // Another account's answer (kept across a sign-in the store could not
    // be emptied at): never served, and of no use to anyone signed in now.
    logLine("[AppCacheManager] entry of another account dropped");
    drop(key);
    return std::nullopt;
  }
  const QString path = QDir(folder_).filePath(it->second.file);
  if (!QFileInfo::exists(path)) return std::nullopt;
  it->second.touchedMs = appClock().nowMs();
  return path;
}

Json AppCacheManager::withoutCredentials(const Json& json) {
  if (json.is_object()) {
    Json kept = Json::object();
    for (const auto& [name, value] : json.items()) {
      const QString n = QString::fromStdString(name).toLower();
      if (n.contains(QLatin1String("token")) || n.contains(QLatin1String("password")) ||
          n.contains(QLatin1String("secret")))
        continue;
      kept[name] = withoutCredentials(value);
    }
    return kept;
  }
  if (json.is_array()) {
    Json kept = Json::array();
    for (const auto& e : json) kept.push_back(withoutCredentials(e));
    return kept;
  }
  return json;
}

void AppCacheManager::drop(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  QFile::remove(QDir(folder_).filePath(it->second.file));
  entries_.erase(it);
  try {
    save();
  } catch (const std::exception&) {
    // The index still names a file that is gone: a lookup counts that as
    // no entry.
  }
}

void AppCacheManager::refuseLarge(const std::string& key) {
  drop(key);
  throw std::runtime_error("answer not kept: more than " + std::to_string(kMaxEntryBytes) + " bytes");
}

namespace {
// Whether an answer asked for by `askedFor` may still be kept.
bool belongsNow(const std::optional<AccountScope>& askedFor) {
  if (!askedFor || askedFor->isCurrent()) return true;
  logLine("[AppCacheManager] answer not cached: asked for before a logout, a sign-in or an account switch");
  return false;
}
}  // namespace

bool AppCacheManager::putFile(const std::string& key, const QByteArray& rawBytes, std::optional<AccountScope> askedFor) {
  if (!belongsNow(askedFor)) return false;
  if (size_t(rawBytes.size()) > kMaxEntryBytes) refuseLarge(key);
  // Only JSON is ever read back, and only JSON can be cleaned field by field.
  auto json = parseJson(rawBytes.toStdString());
  if (!json) {
    logLine("[AppCacheManager] answer not cached: not JSON");
    return false;
  }
  return putJson(key, *json, std::move(askedFor));
}

bool AppCacheManager::putJson(const std::string& key, const Json& json, std::optional<AccountScope> askedFor) {
  if (!belongsNow(askedFor)) return false;
  const AccountScope owner = askedFor ? *askedFor : AccountScope::current();
  // Measured before anything is copied or encoded: that work is what the
  // limit saves.
  if (!jsonTextWithin(json, kMaxEntryBytes)) refuseLarge(key);
  const QByteArray bytes = QByteArray::fromStdString(withoutCredentials(json).dump());
  if (size_t(bytes.size()) > kMaxEntryBytes) refuseLarge(key);
  if (!QDir().mkpath(folder_)) throw std::runtime_error("cannot create the cache folder");
  const int64_t now = appClock().nowMs();
  auto it = entries_.find(key);
  const QString file = it != entries_.end()
                           ? it->second.file
                           : QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".json");
  const QString bodyPath = QDir(folder_).filePath(file);
  if (!replaceSymbolicLink(bodyPath, "[AppCacheManager]")) throw std::runtime_error("cannot write the cache file");
  QSaveFile out(bodyPath);
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) < 0 || !out.commit())
    throw std::runtime_error("cannot write the cache file");
  entries_[key] = Entry{file, now + kValidForMs, now, owner};
  cleanUp();
  save();
  return true;
}

bool AppCacheManager::isOwnFileName(const QString& name) {
  static const QRegularExpression body(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.json$"));
  if (name == QLatin1String(kIndexFile) || body.match(name).hasMatch()) return true;
  // What an atomic write cut short leaves.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot > 0 && isSaveFileLeftover(name, name.left(dot)) && isOwnFileName(name.left(dot));
}

void AppCacheManager::emptyCache() {
  // Every file of the cache's own form: bodies the index no longer names
  // (after a damaged index or a crash between writes) go too, anything else
  // in the folder (and whatever a link there points to) stays. Answers still
  // on their way belong to what is emptied now.
  AccountScope::advance();
  entries_.clear();
  OwnEntries own;
  own.file = [](const QString& name) { return isOwnFileName(name); };
  const OwnFilesRemoval removal = removeOwnFiles(folder_, own, true);
  if (!removal.failed.isEmpty())
    logLine("[AppCacheManager] empty incomplete: cannot remove " + removal.failed.join(", ").toStdString());
  if (!removal.kept.isEmpty())
    logLine("[AppCacheManager] " + std::to_string(removal.kept.size()) + " entries that are not the cache's stay in " +
            folder_.toStdString());
}

}  // namespace norvo
