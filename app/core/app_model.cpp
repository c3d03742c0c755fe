#include "core/app_model.h"

#include <QRandomGenerator>
#include <algorithm>
#include <stdexcept>

#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "support/log_scrubber.h"
#include "support/logging.h"

namespace norvo {

namespace {
constexpr const char* kAppToken = "appToken";
constexpr const char* kUserData = "userData";
constexpr const char* kVoiceNotes = "voiceNotes";
constexpr const char* kLastLoginMethod = "lastLoginMethod";
constexpr const char* kFcmToken = "fcmToken";
constexpr const char* kInsightsVersion = "insightsVersion";
constexpr const char* kWebRedirectPopupShown = "webRedirectPopupShown";
constexpr const char* kSessionAccountId = "sessionAccountId";

bool namesNoId(const UserDo& user) {
  return (!user.uid || user.uid->empty()) && (!user.email || user.email->empty());
}

// 128 bits from the system's random source, as hex: not guessable, and
// nothing of the account (e-mail, token) is in it.
std::string newSessionAccountId() {
  QByteArray bytes(16, Qt::Uninitialized);
  QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                       reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
  return bytes.toHex().toStdString();
}

std::shared_ptr<PreferenceStore> g_store;
std::shared_ptr<DataProtector> g_protector;

// The tokens of the session, masked in every log line that quotes them. A
// token that is replaced (a refresh, the next sign-in) or removed stays
// masked for a while: answers to requests that carried it can still come.
void maskInLogs(const AppToken& token) {
  static LogSecret access, refresh;
  access.set(token.accessToken.value_or(""));
  refresh.set(token.refreshToken.value_or(""));
}
}  // namespace

ValueNotifier<bool>& AppModel::isLoggedInNotifier() {
  static ValueNotifier<bool> notifier(false);
  return notifier;
}

PreferenceStore& AppModel::store() {
  if (!g_store) throw std::logic_error("AppModel used before AppModel.init");
  return *g_store;
}

DataProtector& AppModel::protector() {
  if (!g_protector) throw std::logic_error("AppModel used before AppModel.init");
  return *g_protector;
}

QCoro::Task<bool> AppModel::init(std::shared_ptr<PreferenceStore> store, std::shared_ptr<DataProtector> protector) {
  g_store = store ? std::move(store) : PreferenceStore::instance();
  g_protector = protector ? std::move(protector) : DataProtector::instance();
  if (g_store->containsKey(kInsightsVersion)) g_store->remove(kInsightsVersion);
  const auto user = getUser();
  // Signed in, by an earlier version, as an account that names no id: it
  // gets its own now, before any of its requests is made.
  if (user) ensureSessionAccountId(*user);
  isLoggedInNotifier().setValue(user.has_value());
  co_return true;
}

std::optional<Json> AppModel::readProtectedJson(const char* key) {
  auto& prefs = store();
  std::optional<std::string> stored;
  const char* failure = nullptr;
  std::optional<Json> json;
  try {
    stored = prefs.getString(key);
    if (!stored) return std::nullopt;
    std::string plain = protector().unprotect(*stored);
    json = parseJson(plain);
    if (!json || !json->is_object()) failure = "is not a JSON object";
  } catch (const PreferenceTypeError&) {
    failure = "is not a text";
  } catch (const DataProtectionError&) {
    failure = "cannot be unprotected";
  }
  if (!failure) return json;
  // An unreadable credential must not block every later start: drop it, so
  // the user signs in again. The log names the key only, never the value.
  logLine(std::string("[AppModel] stored \"") + key + "\" " + failure + "; removed");
  try {
    prefs.remove(key);
  } catch (const std::exception& e) {
    logLine(std::string("[AppModel] could not remove \"") + key + "\": " + e.what());
  }
  return std::nullopt;
}

void AppModel::writeProtectedJson(const char* key, const Json& value) {
  store().setString(key, protector().protect(value.dump()));
}

QCoro::Task<> AppModel::saveAppToken(AppToken token) {
  maskInLogs(token);
  writeProtectedJson(kAppToken, token.toJson());
  co_return;
}

std::optional<AppToken> AppModel::getAppToken() {
  auto json = readProtectedJson(kAppToken);
  if (!json) return std::nullopt;
  try {
    AppToken token = AppToken::fromJson(*json);
    // A session stored by an earlier run is masked from its first read.
    maskInLogs(token);
    return token;
  } catch (const std::exception& e) {
    // DecodeError messages name keys, never values.
    logLine(std::string("[AppModel] stored \"appToken\" cannot be decoded (") + e.what() + "); removed");
    store().remove(kAppToken);
    return std::nullopt;
  }
}

QCoro::Task<> AppModel::saveUser(UserDo user) {
  ensureSessionAccountId(user);
  writeProtectedJson(kUserData, user.toJson());
  store().remove(kWebRedirectPopupShown);
  isLoggedInNotifier().setValue(true);
  co_return;
}

std::optional<UserDo> AppModel::getUser() {
  auto json = readProtectedJson(kUserData);
  if (!json) return std::nullopt;
  try {
    return UserDo::fromJson(*json);
  } catch (const std::exception& e) {
    logLine(std::string("[AppModel] stored \"userData\" cannot be decoded (") + e.what() + "); removed");
    store().remove(kUserData);
    return std::nullopt;
  }
}

void AppModel::beginSession(const UserDo& user) {
  store().remove(kSessionAccountId);
  ensureSessionAccountId(user);
}

void AppModel::ensureSessionAccountId(const UserDo& user) {
  if (!namesNoId(user) || getSessionAccountId()) return;
  store().setString(kSessionAccountId, newSessionAccountId());
}

std::optional<std::string> AppModel::getSessionAccountId() {
  try {
    auto id = store().getString(kSessionAccountId);
    if (id && !id->empty()) return id;
  } catch (const PreferenceTypeError&) {
    // Not ours in that shape: the next sign-in or save writes a new one.
  }
  return std::nullopt;
}

std::vector<VoiceNoteData> AppModel::readVoiceNotes() {
  auto& prefs = store();
  std::vector<std::string> texts;
  try {
    texts = prefs.getStringList(kVoiceNotes).value_or(std::vector<std::string>{});
  } catch (const PreferenceTypeError&) {
    logLine("[AppModel] stored \"voiceNotes\" is not a text list; removed");
    prefs.remove(kVoiceNotes);
    return {};
  }
  // One entry that cannot be read must not block every later voice-note
  // write: it is dropped, the others stay as they were stored.
  std::vector<VoiceNoteData> notes;
  std::vector<std::string> kept;
  for (auto& text : texts) {
    try {
      auto json = parseJson(text);
      if (!json) throw std::runtime_error("not JSON");
      notes.push_back(VoiceNoteData::fromJson(*json));
      kept.push_back(std::move(text));
    } catch (const std::exception& e) {
      // Decode messages name keys, never values.
      logLine(std::string("[AppModel] a stored voice note cannot be decoded (") + e.what() + "); removed");
    }
  }
  if (kept.size() != texts.size()) prefs.setStringList(kVoiceNotes, std::move(kept));
  return notes;
}

void AppModel::writeVoiceNotes(const std::vector<VoiceNoteData>& notes) {
  std::vector<std::string> texts;
  texts.reserve(notes.size());
  for (const auto& n : notes) texts.push_back(n.toJson().dump());
  store().setStringList(kVoiceNotes, std::move(texts));
}

QCoro::Task<std::vector<VoiceNoteData>> AppModel::getVoiceNotes() { co_return readVoiceNotes(); }

QCoro::Task<> AppModel::saveUpdateVoiceNote(VoiceNoteData note) {
  if (!note.sessionId) co_return;
  auto notes = readVoiceNotes();
  auto it = std::find_if(notes.begin(), notes.end(), [&](const VoiceNoteData& n) { return n.sessionId == note.sessionId; });
  if (it == notes.end()) {
    logLine(lcStorage(), LogLevel::debug, "📌 New voice note added: " + *note.sessionId);
    notes.push_back(std::move(note));
  } else {
    it->clone(note);
  }
  writeVoiceNotes(notes);
}

QCoro::Task<> AppModel::deleteVoiceNote(std::optional<std::string> sessionId) {
  if (!sessionId) co_return;
  auto notes = readVoiceNotes();
  logLine(lcStorage(), LogLevel::debug, "📦 Voice notes before deletion: " + std::to_string(notes.size()));
  std::erase_if(notes, [&](const VoiceNoteData& n) { return n.sessionId == sessionId; });
  writeVoiceNotes(notes);  // an empty list stays present under the key
}

QCoro::Task<> AppModel::clearVoiceNotes() {
  store().setStringList(kVoiceNotes, {});
  co_return;
}

QCoro::Task<> AppModel::saveLastLoginMethod(std::string method) {
  store().setString(kLastLoginMethod, std::move(method));
  co_return;
}

std::optional<std::string> AppModel::getLastLoginMethod() { return store().getString(kLastLoginMethod); }

std::optional<std::string> AppModel::getFCMToken() { return store().getString(kFcmToken); }

QCoro::Task<> AppModel::clearAllData() {
  auto clear = clearAllData({});
  co_await std::move(clear);
}

QCoro::Task<> AppModel::clearAllData(std::set<std::string> keep) {
  auto& prefs = store();
  std::optional<std::string> lastLoginMethod;
  try {
    lastLoginMethod = prefs.getString(kLastLoginMethod);
  } catch (const PreferenceTypeError&) {
    // Not ours to keep in that shape; cleared with the rest.
  }
  keep.erase(kLastLoginMethod);
  if (keep.empty())
    prefs.clear();
  else
    prefs.clearExcept(keep);
  protector().discardSetAside();
  if (lastLoginMethod) prefs.setString(kLastLoginMethod, *lastLoginMethod);
  isLoggedInNotifier().setValue(false);
  co_return;
}

}  // namespace norvo
