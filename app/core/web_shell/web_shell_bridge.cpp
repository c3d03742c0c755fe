#include "core/web_shell/web_shell_bridge.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <stdexcept>
#include <utility>

#include "core/pending_web_path.h"
#include "core/web_shell/shell_web_controller.h"
#include "core/web_shell/web_app_endpoint.h"
#include "support/clock.h"
#include "support/input_limits.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "toolkit/callback_awaitable.h"
#include "toolkit/session_paths.h"

namespace norvo {

namespace {

constexpr const char* kCancelNeedsId = "Invalid argument(s): uploads.cancel requires a sessionId";
constexpr const char* kCancelNeedsCard = "Invalid argument(s): uploads.cancel requires the sessionId of a pending upload";
constexpr const char* kOpenNeedsUrl = "Invalid argument(s): app.openExternal requires an http(s) url";
constexpr const char* kSaveNeedsBase64 = "Invalid argument(s): app.saveFile requires base64";
constexpr const char* kSaveTooLarge = "Invalid argument(s): app.saveFile: file too large";
constexpr const char* kSaveBadBase64 = "Invalid argument(s): app.saveFile: base64 is malformed";
constexpr const char* kSaveBusy = "Bad state: app.saveFile: another file is being saved";
constexpr const char* kSaveNameTooLong = "Invalid argument(s): app.saveFile: name too long";
constexpr const char* kSaveMimeTooLong = "Invalid argument(s): app.saveFile: mime too long";
constexpr const char* kStartTitleTooLong = "Invalid argument(s): recording.start: title too long";
constexpr const char* kStartMeetingIdTooLong = "Invalid argument(s): recording.start: calendarMeetingId too long";
constexpr const char* kStopTitleTooLong = "Invalid argument(s): recording.stop: title too long";
constexpr const char* kDefaultFileName = "download";

WebShellBridge*& activeSlot() {
  static WebShellBridge* bridge = nullptr;
  return bridge;
}

QCoro::Task<> loadLogged(ShellWebController& controller, QUrl url) {
  try {
    auto load = controller.loadUrl(std::move(url));
    co_await std::move(load);
  } catch (const std::exception& e) {
    logLine(std::string("[WebShellBridge] navigate failed: ") + e.what());
  }
}

QCoro::Task<> sendLogged(ShellWebController& controller, QString script) {
  try {
    auto run = controller.runJavaScriptInOrigin(std::move(script), WebAppEndpoint::uri());
    co_await std::move(run);
  } catch (const std::exception& e) {
    logLine(std::string("[WebShellBridge] send failed: ") + e.what());
  }
}

// JSON text that survives text the services did not check (invalid UTF-8
// becomes U+FFFD rather than failing the whole message).
std::string jsonText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A payload member of the given type, or nothing.
std::optional<std::string> textMember(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text member of at most `limit` bytes; a longer one fails the request
// with `error`.
std::optional<std::string> boundedTextMember(const Json& payload, const char* key, size_t limit, const char* error) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  if (it->get_ref<const std::string&>().size() > limit) throw std::invalid_argument(error);
  return it->get<std::string>();
}

// One save at a time in the whole app: each holds a whole decoded file while
// its dialog waits, and the dialog's own event loop lets further requests in.
bool& saveRunning() {
  static bool running = false;
  return running;
}

struct SaveRunning {
  SaveRunning() { saveRunning() = true; }
  ~SaveRunning() { saveRunning() = false; }
  SaveRunning(const SaveRunning&) = delete;
  SaveRunning& operator=(const SaveRunning&) = delete;
};

Json appInfoJson() {
  return Json{{"version", std::string(NORVO_APP_VERSION)},
              {"platform", "windows"},
              {"protocolVersion", WebShellBridge::kProtocolVersion},
              {"capabilities", Json::array({"recording", "recording.calendarMeetingId", "recording.transcript",
                                            "meetings.refresh", "permissions.accessibility", "navigation",
                                            "openExternal", "saveFile", "logout", "settings", "updates"})}};
}

Json uploadsJson(WebBridgeServices& services) {
  Json sessions = Json::array();
  for (const auto& card : services.pendingSessions().value().sessions) {
    if (!card) continue;
    const int64_t elapsed = card->elapsedSeconds >= 1 ? card->elapsedSeconds : card->totalChunks * 500 / 1000;
    sessions.push_back(Json{{"sessionId", card->sessionId},
                            {"title", card->title.value_or("")},
                            {"startedAtMs", card->createdAt.isValid() ? card->createdAt.toMSecsSinceEpoch() : 0},
                            {"elapsedSeconds", elapsed},
                            {"uploadedChunks", card->uploadedChunks},
                            {"totalChunks", card->totalChunks},
                            {"status", card->status}});
  }
  return Json{{"isOnline", services.uploadsOnline().value()}, {"sessions", std::move(sessions)}};
}

Json transcriptLine(const Json& message) {
  auto field = [&](const char* key) -> Json {
    if (!message.is_object()) return Json();
    auto it = message.find(key);
    return it == message.end() ? Json() : *it;
  };
  Json isFinal = true;
  if (message.is_object() && message.contains("is_final"))
    isFinal = message["is_final"];
  else if (message.is_object() && message.contains("final"))
    isFinal = message["final"];
  return Json{{"text", field("text")},         {"speaker", field("speaker")},   {"isFinal", isFinal},
              {"start", field("start")},       {"duration", field("duration")}, {"utteranceId", field("utterance_id")}};
}

Json transcriptJson(WebBridgeServices& services, const std::vector<Json>& messages, bool replace) {
  Json lines = Json::array();
  for (const auto& m : messages) lines.push_back(transcriptLine(m));
  const auto sessionId = services.transcriptSessionId();
  return Json{{"sessionId", sessionId ? Json(*sessionId) : Json()}, {"replace", replace}, {"lines", std::move(lines)}};
}

Json settingsJson(bool enabled) { return Json{{"recordingDisclosure", enabled}}; }

// An address that may leave the app: http and https with a host, and
// nothing else (mail addresses and other schemes are refused).
std::optional<QUrl> externalUrl(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  return url;
}

QString hostWithoutWww(const QUrl& url) {
  QString host = url.host().toLower();
  if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
  return host;
}

QString pathWithoutSlash(const QUrl& url) {
  QString path = url.path();
  if (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path;
}

}  // namespace

WebShellBridge::WebShellBridge(ShellWebController& controller)
    : WebShellBridge(controller, WebBridgeServices::app()) {}

WebShellBridge::WebShellBridge(ShellWebController& controller, std::shared_ptr<WebBridgeServices> services)
    : controller_(controller), services_(std::move(services)) {}

WebShellBridge::~WebShellBridge() {
  *alive_ = false;
  if (attached_) detach();
}

WebShellBridge* WebShellBridge::activeBridge() { return activeSlot(); }

void WebShellBridge::attach() {
  if (attached_) return;
  // The page's end refuses what this end would: nothing longer crosses
  // into the app at all.
  controller_.setJsMessageByteLimit(_maxMessageBytes());
  controller_.setJsMessageHandler(
      QString::fromLatin1(kHandlerName), [this](const QString& text) { _onMessage(text); }, WebAppEndpoint::uri());
  auto& s = *services_;
  stateListener_ =
      s.recordingState().addListener([this](const RecordingState& state) { _emit("recording.state", state.toJson()); });
  levelListener_ = s.inputLevel().addListener([this](double level) { _onLevel(level); });
  uploadedListener_ = s.lastUploadedSessionId().addListener([this](const std::optional<std::string>& id) {
    if (id) _emit("recording.uploaded", Json{{"sessionId", *id}});
  });
  transcriptListener_ = s.addLiveTranscriptListener(
      [this](const Json& message) { _emit("recording.transcript", _transcriptJson({message}, false)); });
  sessionsListener_ = s.pendingSessions().addListener([this](const PendingSessionsValue&) {
    _emit("uploads.state", _uploadsJson());
  });
  onlineListener_ = s.uploadsOnline().addListener([this](bool) { _emit("uploads.state", _uploadsJson()); });
  settingListener_ = s.disclosureSetting().listen([this](const bool& enabled) {
    _emit("settings.state", settingsJson(enabled));
  });
  attached_ = true;
  activeSlot() = this;
}

void WebShellBridge::detach() {
  // What was sent before the detach still goes; nothing after it.
  _flushOutbox();
  controller_.removeJsMessageHandler(QString::fromLatin1(kHandlerName));
  if (attached_) {
    auto& s = *services_;
    s.recordingState().removeListener(stateListener_);
    s.inputLevel().removeListener(levelListener_);
    s.lastUploadedSessionId().removeListener(uploadedListener_);
    s.removeLiveTranscriptListener(transcriptListener_);
    s.pendingSessions().removeListener(sessionsListener_);
    s.uploadsOnline().removeListener(onlineListener_);
    s.disclosureSetting().cancel(settingListener_);
  }
  attached_ = false;
  if (activeSlot() == this) activeSlot() = nullptr;
}

void WebShellBridge::forgetSignedInUser() {
  PendingWebPath::set(std::nullopt);
  PendingWebPath::setShareId(std::nullopt);
  if (WebShellBridge* bridge = activeSlot()) {
    bridge->outbox_.clear();
    bridge->lastLevelMs_.reset();
  }
}

void WebShellBridge::pushNavigation(const std::string& path) {
  if (!PendingWebPath::isWebAppPath(path)) return;
  // Messages sent before the navigation reach the page they were meant for.
  _flushOutbox();
  startDetached(loadLogged(controller_, WebAppEndpoint::withPath(path)), "[WebShellBridge] navigate");
}

// ---- Receiving -----------------------------------------------------------------

std::optional<size_t> WebShellBridge::_utf8Size(QStringView text, size_t limit) {
  const size_t units = static_cast<size_t>(text.size());
  // Every UTF-16 unit is at least one byte of UTF-8 and at most three.
  if (units > limit) return std::nullopt;
  size_t bytes = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;  // the rest of the plane, and a lone surrogate as U+FFFD
    }
    if (bytes > limit) return std::nullopt;
  }
  return bytes;
}

namespace {

// `text` in UTF-8, into a string of exactly `size` bytes (from _utf8Size):
// one allocation, no larger intermediate copy.
std::string utf8Exactly(QStringView text, size_t size) {
  std::string out(size, '\0');
  char* p = out.data();
  auto put = [&p](uint32_t byte) { *p++ = static_cast<char>(byte); };
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
      ++i;
    } else if (QChar::isSurrogate(c)) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

void WebShellBridge::_onMessage(const QString& text) {
  // The size is judged in bytes before the text is converted or parsed: a
  // page that posts hundreds of megabytes (or a third as many characters of
  // three bytes each) must not make the app hold several copies.
  // The text itself stays out of the log: it may carry the page's tokens.
  const size_t cap = _maxMessageBytes();
  const std::optional<size_t> bytes = _utf8Size(text, cap);
  if (!bytes) {
    logLine("[WebShellBridge] Malformed message: " + std::to_string(text.size()) +
            " characters, more than the " + std::to_string(cap) + " bytes of UTF-8 any envelope may have");
    return;
  }
  std::optional<Json> envelope;
  {
    // The UTF-8 copy goes as soon as it is parsed.
    const std::string utf8 = utf8Exactly(text, *bytes);
    envelope = parseJson(utf8);
  }
  if (!envelope || !envelope->is_object()) {
    logLine("[WebShellBridge] Malformed message: " + std::to_string(*bytes) + " bytes that are not an envelope");
    return;
  }
  auto kind = envelope->find("kind");
  if (kind == envelope->end() || *kind != "request") return;

  std::optional<std::string> id;
  std::string method;
  Json payload = Json::object();
  bool wellFormed = true;
  if (auto it = envelope->find("id"); it != envelope->end()) {
    if (it->is_string())
      id = std::move(it->get_ref<std::string&>());
    else
      wellFormed = false;
  }
  if (auto it = envelope->find("method"); it != envelope->end()) {
    if (it->is_string())
      method = std::move(it->get_ref<std::string&>());
    else
      wellFormed = false;
  }
  if (auto it = envelope->find("payload"); it != envelope->end()) {
    // Moved out of the envelope: a saved file's text is not copied again.
    if (it->is_object())
      payload = std::move(*it);
    else
      wellFormed = false;
  }
  if (!wellFormed) {
    logLine("[WebShellBridge] request dropped: its id, method or payload has the wrong type");
    return;
  }
  // Both go back in the response and into log lines.
  if ((id && id->size() > input_limits::kRequestIdBytes) || method.size() > input_limits::kMethodBytes) {
    logLine("[WebShellBridge] request dropped: its id or method is too long");
    return;
  }
  startDetached(_runRequest(std::move(id), std::move(method), std::move(payload)), "[WebShellBridge] request");
}

QCoro::Task<> WebShellBridge::_runRequest(std::optional<std::string> id, std::string method, Json payload) {
  auto alive = alive_;
  Outcome outcome;
  try {
    auto handled = _handleRequest(method, std::move(payload));
    outcome = co_await std::move(handled);
  } catch (const std::exception& e) {
    outcome.payload.reset();
    outcome.error = e.what();
  }
  if (!*alive) co_return;
  if (outcome.error) logLine("[WebShellBridge] " + method + " failed: " + *outcome.error);
  _respond(id, method, outcome);
}

QCoro::Task<WebShellBridge::Outcome> WebShellBridge::_handleRequest(std::string method, Json payload) {
  // The services outlive the bridge: after a wait only they are used, and
  // the bridge is checked before its own members are.
  auto services = services_;
  auto alive = alive_;
  auto recordingState = [services] { return Outcome{services->recordingState().value().toJson(), std::nullopt}; };

  if (method == "app.hello") {
    _sendHello();
    co_return Outcome{};
  }
  if (method == "app.getInfo") co_return Outcome{appInfoJson(), std::nullopt};
  if (method == "uploads.get") co_return Outcome{uploadsJson(*services), std::nullopt};
  if (method == "uploads.cancel") {
    const auto sessionId = textMember(payload, "sessionId");
    if (!sessionId || sessionId->empty()) throw std::invalid_argument(kCancelNeedsId);
    // The id names a folder that the cancel deletes: only the id of a card
    // the page was shown is taken.
    bool known = false;
    if (session_paths::isValidSessionId(*sessionId))
      for (const auto& card : services->pendingSessions().value().sessions)
        known = known || (card && card->sessionId == *sessionId);
    if (!known) throw std::invalid_argument(kCancelNeedsCard);
    auto cancel = services->cancelPendingUpload(*sessionId);
    co_await std::move(cancel);
    co_return Outcome{uploadsJson(*services), std::nullopt};
  }
  if (method == "app.openExternal") {
    const auto text = textMember(payload, "url");
    const auto url = text && text->size() <= input_limits::kExternalUrlBytes ? externalUrl(text) : std::nullopt;
    if (!url) throw std::invalid_argument(kOpenNeedsUrl);
    _noteJoiningRecordedMeeting(*url);
    (void)services->launchUrl(url->toString(QUrl::FullyEncoded).toStdString());
    co_return Outcome{};
  }
  if (method == "app.saveFile") {
    auto save = _saveFile(std::move(payload));
    co_return co_await std::move(save);
  }
  if (method == "recording.start") {
    auto title = boundedTextMember(payload, "title", input_limits::kTitleBytes, kStartTitleTooLong);
    auto meetingId = boundedTextMember(payload, "calendarMeetingId", input_limits::kCalendarMeetingIdBytes,
                                       kStartMeetingIdTooLong);
    auto start = services->startRecording(std::move(title), std::move(meetingId));
    co_await std::move(start);
    co_return recordingState();
  }
  if (method == "recording.pause") {
    auto pause = services->pauseRecording();
    co_await std::move(pause);
    co_return recordingState();
  }
  if (method == "recording.resume") {
    auto resume = services->resumeRecording();
    co_await std::move(resume);
    co_return recordingState();
  }
  if (method == "recording.stop") {
    auto stop = services->stopRecording(boundedTextMember(payload, "title", input_limits::kTitleBytes, kStopTitleTooLong));
    co_await std::move(stop);
    co_return recordingState();
  }
  if (method == "recording.discard") {
    auto discard = services->discardRecording();
    co_await std::move(discard);
    co_return recordingState();
  }
  if (method == "recording.cancelDisclosure") {
    auto cancel = services->cancelDisclosure();
    co_await std::move(cancel);
    co_return recordingState();
  }
  if (method == "recording.getState") co_return recordingState();
  if (method == "settings.get") co_return Outcome{settingsJson(services->disclosureSetting().state()), std::nullopt};
  if (method == "settings.set") {
    auto it = payload.find("recordingDisclosure");
    if (it != payload.end() && it->is_boolean()) {
      auto set = services->setDisclosureEnabled(it->get<bool>());
      co_await std::move(set);
    }
    co_return Outcome{settingsJson(services->disclosureSetting().state()), std::nullopt};
  }
  if (method == "meetings.refreshed") {
    services->refreshMeetings();
    co_return Outcome{};
  }
  if (method == "permissions.getAccessibility")
    co_return Outcome{Json{{"trusted", services->isAccessibilityTrusted()}, {"supported", false}}, std::nullopt};
  if (method == "permissions.openAccessibilitySettings") co_return Outcome{};
  if (method == "app.checkForUpdates") {
    auto check = services->checkForUpdatesInteractive();
    const bool checked = co_await std::move(check);
    if (!checked && services->isContextMounted()) services->showErrorSnackBar(kUpdateCheckFailed);
    co_return Outcome{};
  }
  if (method == "auth.logout") {
    if (services->isContextMounted()) {
      QWidget* view = controller_.buildWidget();
      auto logout = services->logout(QPointer<QWidget>(view ? view->window() : nullptr));
      co_await std::move(logout);
    }
    co_return Outcome{};
  }
  throw std::logic_error("Unsupported operation: Unknown bridge method: " + method);
}

QCoro::Task<WebShellBridge::Outcome> WebShellBridge::_saveFile(Json payload) {
  auto services = services_;
  // Taken out of the payload, not copied: it may be hundreds of megabytes.
  std::string base64;
  if (auto it = payload.find("base64"); it != payload.end() && it->is_string())
    base64 = std::move(it->get_ref<std::string&>());
  if (base64.empty()) throw std::invalid_argument(kSaveNeedsBase64);
  if (base64.size() > maxSaveFileBase64_)
    throw std::invalid_argument(std::string(kSaveTooLarge) + " (more than " + std::to_string(maxSaveFileBase64_) +
                                " bytes of base64)");
  const auto givenName = boundedTextMember(payload, "name", input_limits::kSaveNameBytes, kSaveNameTooLong);
  const auto givenMime = boundedTextMember(payload, "mime", input_limits::kMimeTypeBytes, kSaveMimeTooLong);
  if (saveRunning()) throw std::logic_error(kSaveBusy);
  const SaveRunning running;
  // Decoded before the dialog: the user is never asked where to put
  // something that cannot be written.
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(std::exchange(base64, std::string())),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw std::invalid_argument(kSaveBadBase64);
  const QByteArray bytes = decoded.decoded;
  const QString name = _saveFileName(QString::fromStdString(givenName.value_or(kDefaultFileName)));
  const QString mime = QString::fromStdString(givenMime.value_or(""));
  payload = Json();

  // The dialog runs an event loop of its own: it opens from the event loop,
  // after the page's message (hundreds of megabytes of text) was let go.
  CallbackAwaitable<bool> nextTurn([](std::function<void(bool)> done) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [done] { done(true); }, Qt::QueuedConnection);
  });
  co_await nextTurn;
  auto choose = services->chooseSaveFile(name, mime);
  const std::optional<QString> path = co_await std::move(choose);
  if (!path || path->isEmpty()) co_return Outcome{};
  // Written whole or not at all, and only at the place the user chose.
  QSaveFile file(*path);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error(file.errorString().toStdString());
  if (file.write(bytes) != bytes.size()) {
    const std::string error = file.errorString().toStdString();
    file.cancelWriting();
    throw std::runtime_error(error);
  }
  if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
  co_return Outcome{};
}

namespace {

// Characters a file name never keeps: controls, invisible formatting (the
// bidirectional overrides that make "invoice\u202Efdp.exe" read as a PDF,
// zero-width characters), line and paragraph separators, and halves of a
// broken surrogate pair.
bool dropFromFileName(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Surrogate: return true;
    default: return false;
  }
}

// Letters that draw as nothing (the Hangul and halfwidth fillers, the blank
// Braille pattern, Khmer's inherent vowels) count as blanks, as spaces do.
bool isBlank(char32_t c) {
  switch (c) {
    case 0x115F: case 0x1160: case 0x3164: case 0xFFA0: case 0x2800: case 0x17B4: case 0x17B5: return true;
    default: return QChar::isSpace(c);
  }
}

bool hasVisibleCharacter(const QString& text) {
  for (char32_t c : text.toUcs4()) {
    const auto category = QChar::category(c);
    if (!isBlank(c) && category != QChar::Mark_NonSpacing && category != QChar::Mark_Enclosing) return true;
  }
  return false;
}

QString withoutLeadingDotsAndBlanks(QString text) {
  auto blankAt = [&](qsizetype i) { return isBlank(text[i].unicode()); };
  for (;;) {
    const qsizetype before = text.size();
    while (!text.isEmpty() && (text.front() == QLatin1Char('.') || blankAt(0))) text.remove(0, 1);
    while (!text.isEmpty() && blankAt(text.size() - 1)) text.chop(1);
    if (text.size() == before) return text;
  }
}

int utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The longest start of `text` within `budget` bytes of UTF-8, never ending
// inside a character.
QString leftUtf8(const QString& text, int budget) {
  QString out;
  int bytes = 0;
  for (char32_t c : text.toUcs4()) {
    bytes += utf8Bytes(c);
    if (bytes > budget) break;
    out.append(QString::fromUcs4(&c, 1));
  }
  return out;
}

}  // namespace

QString WebShellBridge::_saveFileName(const QString& name) {
  QString out = name.trimmed();
  const qsizetype cut = std::max(out.lastIndexOf(QLatin1Char('/')), out.lastIndexOf(QLatin1Char('\\')));
  if (cut >= 0) out = out.mid(cut + 1);
  QString plain;
  plain.reserve(out.size());
  for (qsizetype i = 0; i < out.size(); ++i) {
    char32_t c = out[i].unicode();
    if (out[i].isHighSurrogate() && i + 1 < out.size() && out[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(out[i], out[i + 1]);
      ++i;
    }
    if (!dropFromFileName(c)) plain.append(QString::fromUcs4(&c, 1));
  }
  out = plain;
  while (out.contains(QLatin1String(".."))) out.replace(QLatin1String(".."), QLatin1String("."));
  // No hidden files, and nothing left of "." or "..": blanks and leading
  // dots go in turn until neither is left at the front (". .bashrc").
  out = withoutLeadingDotsAndBlanks(out);
  if (out.toUtf8().size() > kMaxFileNameBytes) {
    const qsizetype dot = out.lastIndexOf(QLatin1Char('.'));
    const qsizetype extension = dot > 0 ? out.size() - dot : 0;
    if (extension > 0 && extension <= 16) {
      const QString ext = out.mid(dot);
      out = leftUtf8(out.left(dot), kMaxFileNameBytes - static_cast<int>(ext.toUtf8().size())).trimmed() + ext;
    } else {
      out = leftUtf8(out, kMaxFileNameBytes).trimmed();
    }
    out = withoutLeadingDotsAndBlanks(out);
  }
  // A name that shows as nothing (blank letters, lone combining marks) is
  // no name.
  return hasVisibleCharacter(out) ? out : QString::fromLatin1(kDefaultFileName);
}

void WebShellBridge::_noteJoiningRecordedMeeting(const QUrl& url) {
  try {
    const auto meetingId = services_->recordingCalendarMeetingId();
    if (!meetingId || meetingId->empty()) return;
    const auto link = services_->meetingLinkForId(*meetingId);
    if (!link) return;
    const QUrl parsed(QString::fromStdString(*link), QUrl::StrictMode);
    if (!parsed.isValid()) return;
    if (_sameMeetingLink(parsed, url)) services_->noteJoiningRecordedMeeting();
  } catch (const std::exception& e) {
    logLine(std::string("\u26A0\uFE0F join-link check failed: ") + e.what());
  }
}

bool WebShellBridge::_sameMeetingLink(const QUrl& link, const QUrl& url) {
  if (link.host().isEmpty()) return false;
  return hostWithoutWww(link) == hostWithoutWww(url) && pathWithoutSlash(link) == pathWithoutSlash(url);
}

// ---- Sending -------------------------------------------------------------------

Json WebShellBridge::_appInfo() const { return appInfoJson(); }
Json WebShellBridge::_uploadsJson() const { return uploadsJson(*services_); }
Json WebShellBridge::_transcriptJson(const std::vector<Json>& messages, bool replace) const {
  return transcriptJson(*services_, messages, replace);
}
Json WebShellBridge::_settingsJson() const { return settingsJson(services_->disclosureSetting().state()); }

void WebShellBridge::_sendHello() {
  _emit("app.ready", _appInfo());
  _emit("recording.state", services_->recordingState().value().toJson());
  _emit("settings.state", _settingsJson());
  _emit("uploads.state", _uploadsJson());
  const auto lines = services_->bufferedTranscript();
  if (!lines.empty()) _emit("recording.transcript", _transcriptJson(lines, true));
  // The page is ready: a path that waited for it is shown now. One that is
  // not a path of this site stays where it is.
  const auto& pending = PendingWebPath::value();
  if (pending && !pending->empty() && pending->front() == '/') {
    if (auto path = PendingWebPath::take()) pushNavigation(*path);
  }
}

void WebShellBridge::_onLevel(double level) {
  if (services_->recordingState().value().phase() != RecordingPhase::recording) return;
  // Only the meter shows it: a page nobody can see is not redrawn for it.
  if (!_pageShown()) return;
  // Measured on the monotonic clock: a wall clock set back would otherwise
  // hold the meter still until it caught up.
  const int64_t now = appClock().monotonicMs();
  if (lastLevelMs_ && now - *lastLevelMs_ < kLevelIntervalMs) return;
  lastLevelMs_ = now;
  _emit("recording.level", Json{{"level", level}});
}

void WebShellBridge::_respond(const std::optional<std::string>& id, const std::string& method,
                              const Outcome& outcome) {
  Json envelope{{"v", kProtocolVersion}};
  if (id) envelope["id"] = *id;
  envelope["kind"] = "response";
  envelope["method"] = method;
  if (outcome.error)
    envelope["error"] = *outcome.error;
  else if (outcome.payload)
    envelope["payload"] = *outcome.payload;
  _send(envelope);
}

void WebShellBridge::_emit(const std::string& event, Json payload) {
  _send(Json{{"v", kProtocolVersion}, {"kind", "event"}, {"method", event}, {"payload", std::move(payload)}});
}

void WebShellBridge::_send(const Json& envelope) {
  // After detach nothing reaches the page.
  if (!attached_) return;
  // The envelope's text, written again as a JSON string literal: the page
  // parses it itself.
  const std::string literal = jsonText(Json(jsonText(envelope)));
  outbox_.push_back(QStringLiteral("window.__norvoBridge && window.__norvoBridge._receive(") +
                    QString::fromStdString(literal) + QStringLiteral(");"));
  if (flushScheduled_) return;
  // Each script run costs the page a task and a redraw: everything sent in
  // this turn goes in one run at its end.
  flushScheduled_ = true;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, alive = std::weak_ptr<bool>(alive_)] {
        auto live = alive.lock();
        if (live && *live) _flushOutbox();
      },
      Qt::QueuedConnection);
}

void WebShellBridge::_flushOutbox() {
  flushScheduled_ = false;
  if (outbox_.empty()) return;
  std::vector<QString> scripts;
  scripts.swap(outbox_);
  QString script;
  if (scripts.size() == 1) {
    script = scripts.front();
  } else {
    // A page handler that throws on one message must not cost it the
    // messages after it: each gets its own guard, and the error is thrown
    // again outside the run, where the page sees it as before.
    for (const auto& one : scripts)
      script += QStringLiteral("try { ") + one +
                QStringLiteral(" } catch (e) { setTimeout(function () { throw e; }, 0); }\n");
  }
  startDetached(sendLogged(controller_, script), "[WebShellBridge] send");
}

QCoro::Task<> WebShellBridge::clearWebStorage() {
  // Cookies and stored pages belong to the browser profile: a controller of
  // our own reaches them whether or not a page is open (and outlives a page
  // that closes meanwhile).
  std::unique_ptr<ShellWebController> controller = ShellWebController::create();
  try {
    auto clear = controller->clearAllCookies();
    co_await std::move(clear);
  } catch (const std::exception& e) {
    logLine(std::string("[WebShellBridge] clearCookies failed: ") + e.what());
  }
  if (WebShellBridge* bridge = activeBridge()) {
    bridge->_flushOutbox();
    try {
      auto clear = bridge->controller().runJavaScript(QStringLiteral("localStorage.clear(); sessionStorage.clear();"));
      co_await std::move(clear);
    } catch (const std::exception& e) {
      logLine(std::string("[WebShellBridge] storage clear failed: ") + e.what());
    }
  }
  // The logout leaves the web shell before the wipe runs, so usually no page
  // is attached by now: the web app's stored session goes from the profile.
  try {
    auto clear = controller->clearOriginStorage(WebAppEndpoint::uri());
    co_await std::move(clear);
  } catch (const std::exception& e) {
    logLine(std::string("[WebShellBridge] storage clear failed: ") + e.what());
  }
  // Cleared storage still sits in the browser's files (its logs keep the
  // old values): the files themselves go.
  try {
    auto remove = controller->deleteStoredData();
    co_await std::move(remove);
  } catch (const std::exception& e) {
    logLine(std::string("[WebShellBridge] profile files not deleted: ") + e.what());
  }
}

}  // namespace norvo
