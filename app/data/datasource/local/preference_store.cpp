/*
 * Keeps typed preferences in memory as a map from key to a variant and mirrors that map to a JSON
 * file. The first read or write calls load(), which parses the file once; a file that is
 * unreadable or unparseable leaves an empty map. Each change builds a new map and hands it to
 * commit(). commit() writes the whole document through a QSaveFile and only then replaces values_,
 * so a failed write leaves the cached values as they were.
 */
#include "data/datasource/local/preference_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cmath>

#include "support/file_links.h"
#include "support/json.h"
#include "support/logging.h"

namespace norvo {

namespace {
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

std::shared_ptr<PreferenceStore>& sharedInstance() {
  static std::shared_ptr<PreferenceStore> store;
  return store;
}

// Maps one JSON value to a Value alternative, or to nullopt for types the store cannot hold (null,
// objects, arrays with a non-text element); load then skips such values.
std::optional<PreferenceStore::Value> valueFromJson(const Json& j) {
  if (j.is_string()) return PreferenceStore::Value(j.get<std::string>());
  if (j.is_boolean()) return PreferenceStore::Value(j.get<bool>());
  // JSON integers become int64; an unsigned number above INT64_MAX, such as 18446744073709551615,
  // would not fit and is skipped.
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return PreferenceStore::Value(j.get<int64_t>());
  }
  if (j.is_number_float()) return PreferenceStore::Value(j.get<double>());
  if (j.is_array()) {
    std::vector<std::string> list;
    for (const auto& e : j) {
      if (!e.is_string()) return std::nullopt;
      list.push_back(e.get<std::string>());
    }
    return PreferenceStore::Value(std::move(list));
  }
  return std::nullopt;
}

// Each alternative converts directly; a text list becomes a JSON array, which matches what
// valueFromJson reads back.
Json valueToJson(const PreferenceStore::Value& v) {
  return std::visit([](const auto& x) { return Json(x); }, v);
}
}  // namespace

PreferenceStore::PreferenceStore(QString filePath) : filePath_(std::move(filePath)) {}

std::shared_ptr<PreferenceStore> PreferenceStore::instance() {
  auto& store = sharedInstance();
  if (!store) store = std::make_shared<PreferenceStore>(defaultFilePath());
  return store;
}

void PreferenceStore::resetInstance() { sharedInstance().reset(); }

QString PreferenceStore::defaultFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/preferences.json");
}

void PreferenceStore::ensureLoaded() {
  if (!loaded_) load();
}

void PreferenceStore::load() {
  // Set first, so a failed load is not retried by later calls; the map stays empty for the rest of
  // the run.
  loaded_ = true;
  values_.clear();
  QFile file(filePath_);
  if (!file.exists()) return;
  if (!file.open(QIODevice::ReadOnly)) {
    // Unreadable is not the same as corrupt: leave the file alone, start empty
    // for this run; the first write replaces it.
    logLine("[PreferenceStore] cannot read " + filePath_.toStdString() + ": " + file.errorString().toStdString());
    return;
  }
  const QByteArray bytes = file.readAll();
  file.close();
  auto parsed = parseJson(bytes.toStdString());
  // A file that parses but is not an object, such as a top-level array, is also treated as
  // corrupt.
  if (!parsed || !parsed->is_object()) {
    // Keep the damaged copy for inspection and go on with empty preferences.
    const QString aside = filePath_ + QStringLiteral(".corrupt");
    // rename does not overwrite, so an older aside copy is removed first.
    QFile::remove(aside);
    const bool moved = QFile::rename(filePath_, aside);
    logLine("[PreferenceStore] corrupt preference file, starting empty" +
            std::string(moved ? "; kept as " + aside.toStdString() : "; could not move it aside"));
    return;
  }
  for (const auto& [key, value] : parsed->items()) {
    if (auto v = valueFromJson(value)) {
      values_[key] = std::move(*v);
    } else {
      logLine("[PreferenceStore] skipped value of unsupported type under key " + key);
    }
  }
}

template <typename T>
std::optional<T> PreferenceStore::get(const std::string& key, const char* typeName) {
  ensureLoaded();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // There is no conversion between alternatives: a key stored as integer 3 makes getDouble throw
  // rather than return 3.0.
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  throw PreferenceTypeError("preference \"" + key + "\" is not " + typeName);
}

bool PreferenceStore::containsKey(const std::string& key) {
  ensureLoaded();
  return values_.count(key) != 0;
}

std::vector<std::string> PreferenceStore::keys() {
  ensureLoaded();
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

std::optional<std::string> PreferenceStore::getString(const std::string& key) {
  return get<std::string>(key, "a text");
}
std::optional<int64_t> PreferenceStore::getInt(const std::string& key) { return get<int64_t>(key, "an integer"); }
std::optional<double> PreferenceStore::getDouble(const std::string& key) { return get<double>(key, "a double"); }
std::optional<bool> PreferenceStore::getBool(const std::string& key) { return get<bool>(key, "a flag"); }
std::optional<std::vector<std::string>> PreferenceStore::getStringList(const std::string& key) {
  return get<std::vector<std::string>>(key, "a text list");
}

void PreferenceStore::setString(const std::string& key, std::string value) { set(key, std::move(value)); }
void PreferenceStore::setInt(const std::string& key, int64_t value) { set(key, value); }
void PreferenceStore::setDouble(const std::string& key, double value) {
  // NaN and infinity have no JSON number form, so they are refused before anything is written.
  if (!std::isfinite(value)) throw std::invalid_argument("preference \"" + key + "\": not a finite number");
  set(key, value);
}
void PreferenceStore::setBool(const std::string& key, bool value) { set(key, value); }
void PreferenceStore::setStringList(const std::string& key, std::vector<std::string> value) {
  set(key, std::move(value));
}

void PreferenceStore::set(const std::string& key, Value value) {
  ensureLoaded();
  // Changes go to a copy so values_ stays untouched if commit throws.
  auto next = values_;
  next[key] = std::move(value);
  commit(std::move(next));
}

void PreferenceStore::remove(const std::string& key) {
  ensureLoaded();
  // Removing a key that is not stored writes nothing.
  if (!values_.count(key)) return;
  auto next = values_;
  next.erase(key);
  commit(std::move(next));
}

void PreferenceStore::clear() {
  ensureLoaded();
  commit({});
  // A damaged copy set aside at load holds the same kind of data.
  QFile::remove(filePath_ + QStringLiteral(".corrupt"));
}

void PreferenceStore::clearExcept(const std::set<std::string>& keep) {
  ensureLoaded();
  std::map<std::string, Value> next;
  // Keys in keep that are not stored are ignored; nothing is added for them.
  for (const auto& key : keep)
    if (auto it = values_.find(key); it != values_.end()) next.insert(*it);
  commit(std::move(next));
  QFile::remove(filePath_ + QStringLiteral(".corrupt"));
}

void PreferenceStore::commit(std::map<std::string, Value> next) {
  Json doc = Json::object();
  for (const auto& [k, v] : next) doc[k] = valueToJson(v);
  // The whole document is rewritten on every change, not only the changed key.
  const std::string text = doc.dump(2);

  const QFileInfo info(filePath_);
  if (!QDir().mkpath(info.absolutePath()))
    throw PreferenceWriteError("cannot create folder " + info.absolutePath().toStdString());
  // A save file writes through a link to its target: the link goes first.
  if (!replaceSymbolicLink(filePath_, "[PreferenceStore]"))
    throw PreferenceWriteError("cannot write " + filePath_.toStdString() + ": it is a symbolic link");
  // QSaveFile writes a temporary file and renames it over the target only on commit, so an
  // interrupted write leaves the old file whole.
  QSaveFile file(filePath_);
  if (!file.open(QIODevice::WriteOnly))
    throw PreferenceWriteError("cannot write " + filePath_.toStdString() + ": " + file.errorString().toStdString());
  // The file holds credentials (protected, but still): owner only, set on the
  // temporary file before it replaces the old one.
  file.setPermissions(kOwnerOnly);
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
      !file.commit()) {
    file.cancelWriting();
    throw PreferenceWriteError("cannot write " + filePath_.toStdString() + ": " + file.errorString().toStdString());
  }
  // values_ follows the file only after commit succeeds; each throw above leaves values_ as it
  // was.
  values_ = std::move(next);
}

}  // namespace norvo
