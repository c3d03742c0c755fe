#include "data/datasource/remote/voice_note_websocket_controller.h"

#include <QMetaEnum>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <exception>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/recording/disclosure/disclosure_record_store.h"
#include "support/clock.h"
#include "support/input_limits.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "toolkit/callback_awaitable.h"

namespace norvo {

std::string toString(std::optional<VoiceWssStates> state) {
  if (!state) return "null";
  switch (*state) {
    case VoiceWssStates::CONNECTED: return "VoiceWssStates.CONNECTED";
    case VoiceWssStates::CONNECTING: return "VoiceWssStates.CONNECTING";
    case VoiceWssStates::DISCONNECTED: return "VoiceWssStates.DISCONNECTED";
    case VoiceWssStates::DISCONNECTING: return "VoiceWssStates.DISCONNECTING";
  }
  return "?";
}

namespace {

LiveSocketEnvironment builtInEnvironment() {
  LiveSocketEnvironment env;
  env.apiHost = NORVO_API_HOST;
  env.accessToken = []() -> QCoro::Task<std::string> {
    throw std::runtime_error("no access token source installed");
    co_return std::string();
  };
  env.isInternetAvailable = []() -> QCoro::Task<bool> { co_return true; };
  env.sessionMetadata = [](std::string) -> QCoro::Task<std::optional<EndSessionMetadata>> { co_return std::nullopt; };
  env.disclosureRecord = [](std::string sessionId) -> QCoro::Task<std::optional<Json>> {
    co_return co_await DisclosureRecordStore::read(std::move(sessionId));
  };
  env.renewRefusedToken = [](std::string) -> QCoro::Task<TokenRenewal> { co_return TokenRenewal::failed; };
  env.renewals = std::make_shared<LiveSocketRenewals>();
  return env;
}

LiveSocketEnvironment& installedEnvironment() {
  static LiveSocketEnvironment env = builtInEnvironment();
  return env;
}

QString encoded(const std::string& value) {
  return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(value)));
}

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The socket library's words for an upgrade answered with HTTP 401.
bool refusesTokenAtUpgrade(const std::string& error) {
  static const QRegularExpression unauthorized(QStringLiteral("\\b401\\b"));
  const QString text = QString::fromStdString(error);
  return text.contains(QLatin1String("status code"), Qt::CaseInsensitive) && unauthorized.match(text).hasMatch();
}

bool isErrorMessage(const std::optional<Json>& message) {
  if (!message || !message->is_object()) return false;
  const auto type = message->find("type");
  return type != message->end() && type->is_string() && type->get_ref<const std::string&>() == "error";
}

}  // namespace

LiveSocketEnvironment defaultLiveSocketEnvironment() { return installedEnvironment(); }

void setDefaultLiveSocketEnvironment(LiveSocketEnvironment env) {
  // Unset pieces keep their built-in hooks.
  LiveSocketEnvironment base = builtInEnvironment();
  if (env.apiHost.empty()) env.apiHost = base.apiHost;
  if (!env.accessToken) env.accessToken = base.accessToken;
  if (!env.isInternetAvailable) env.isInternetAvailable = base.isInternetAvailable;
  if (!env.sessionMetadata) env.sessionMetadata = base.sessionMetadata;
  if (!env.disclosureRecord) env.disclosureRecord = base.disclosureRecord;
  if (!env.renewRefusedToken) env.renewRefusedToken = base.renewRefusedToken;
  if (!env.renewals) env.renewals = base.renewals;
  installedEnvironment() = std::move(env);
}

// One opened (or opening) socket and the connect that opened it. Its handlers
// run at most one end (close or error), and only the current connection may
// change the client's state or reach the callback.
struct VoiceNoteWebsocketController::Connection {
  QPointer<QWebSocket> socket;
  // The access token it opened with.
  std::string token;
  ResultFn onResult;
  bool opened = false;
  bool gaveTrue = false;
  bool gaveFalse = false;
  // The service said something other than "error" on it.
  bool answered = false;
  bool ended = false;
  // Ended by a new connect (_giveUpCurrent) while its close was pending.
  bool givenUp = false;
  // The service refused the token it opened with.
  bool tokenRefused = false;
  std::function<void(bool)> openWaiter;

  void giveFalse() {
    if (gaveFalse) return;
    gaveFalse = true;
    if (onResult) onResult(false);
  }
  void finishOpen(bool ok) {
    if (auto waiter = std::move(openWaiter)) {
      openWaiter = nullptr;
      waiter(ok);
    }
  }
};

// A renewal of a refused token under way, and the connects that wait for it.
struct VoiceNoteWebsocketController::Renewal {
  std::vector<std::function<void(bool)>> waiters;
  void finish() {
    auto all = std::move(waiters);
    waiters.clear();
    for (auto& w : all) w(true);
  }
};

VoiceNoteWebsocketController::VoiceNoteWebsocketController(ILiveAudioWssCallback* callback, LiveSocketEnvironment env,
                                                           QObject* parent)
    : QObject(parent), callback(callback), _env(std::move(env)), _alive(std::make_shared<bool>(true)) {
  if (!_env.renewals) _env.renewals = std::make_shared<LiveSocketRenewals>();
}

VoiceNoteWebsocketController::~VoiceNoteWebsocketController() {
  // Counts of repeated lines not yet said are said now, not lost.
  _attemptLines.settle();
  *_alive = false;
  // No handler may run on a half-destroyed client.
  for (QWebSocket* ws : findChildren<QWebSocket*>()) {
    ws->disconnect(this);
    ws->abort();
  }
  // A connect still waiting for its socket resumes, sees the client gone and ends.
  if (_current) _current->finishOpen(false);
  // So does one waiting for a renewal.
  if (auto renewal = std::exchange(_renewal, nullptr)) renewal->finish();
}

QUrl VoiceNoteWebsocketController::buildUrl(const std::string& token) const {
  const bool local = _env.apiHost.rfind("127.", 0) == 0;
  QString url = QString(local ? "ws" : "wss") + "://" + QString::fromStdString(_env.apiHost) +
                "/audio/stream/ws?token=" + encoded(token);
  if (!sessionId.empty()) {
    url += "&session_id=" + encoded(sessionId);
    if (!sessionCreated) {
      url += "&type=create";
      if (!calendarMeetingId.empty()) url += "&calendar_meeting_id=" + encoded(calendarMeetingId);
      if (channels == 2) url += "&channels=2";
    }
  }
  return QUrl::fromEncoded(url.toLatin1());
}

QCoro::Task<> VoiceNoteWebsocketController::connectWebsocket(ResultFn onResult) {
  auto alive = _alive;
  // Connecting before the old connection's end is told: a reconnection its
  // owner starts from there joins this one.
  wssState = VoiceWssStates::CONNECTING;
  _giveUpCurrent();
  if (!*alive) co_return;
  if (callback) callback->onSessionConnecting();

  auto conn = std::make_shared<Connection>();
  conn->onResult = std::move(onResult);

  const uint64_t attempt = ++_connectSerial;
  if (auto renewal = _renewal) {
    // The token the service refused is being renewed: this socket opens
    // with what the renewal brings, not with the token refused again.
    CallbackAwaitable<bool> renewed([renewal](std::function<void(bool)> done) {
      renewal->waiters.push_back(std::move(done));
    });
    co_await renewed;
    if (!*alive) co_return;
    if (attempt != _connectSerial || _disposed) {
      // A newer connect came meanwhile (it opens the socket), or the
      // session's client was let go.
      conn->giveFalse();
      co_return;
    }
  }

  std::string token;
  std::string failure;
  std::string kind = "access token";
  try {
    token = co_await _env.accessToken();
  } catch (...) {
    failure = exceptionText(std::current_exception());
  }
  if (!*alive) co_return;
  if (failure.empty() && !_env.renewals->expiredToken.empty() && token == _env.renewals->expiredToken) {
    // The session has expired: the service refused this token and its
    // renewal, and would only refuse it again.
    failure = "the service refused this access token and its renewal";
    kind = "access token refused";
  }
  if (!failure.empty()) {
    failure = _reportedError(failure);
    conn->giveFalse();
    // The callback's owner says it on the console, with what it does next.
    _logAttempt("WebSocket failed " + failure, LogLevel::debug, "failed: " + kind);
    wssState = VoiceWssStates::DISCONNECTED;
    if (callback) callback->onSessionError(failure, kind);
    co_return;
  }
  conn->token = token;
  _openedWith.set(token);

  const QUrl url = buildUrl(token);
  _logAttempt("Connecting to WebSocket: " + buildUrl("").toString(QUrl::FullyEncoded).toStdString());

  // The new connection becomes current before the socket it replaces is
  // closed, so that close (now or late) cannot mark the new one down.
  QPointer<QWebSocket> replaced = _socket;
  auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  ws->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
  ws->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
  conn->socket = ws;
  _socket = ws;
  _current = conn;
  _wire(conn);
  if (replaced && replaced->state() != QAbstractSocket::UnconnectedState) replaced->close();

  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // A named awaitable: g++ 12 may destroy a temporary inside a co_await
  // expression twice.
  CallbackAwaitable<bool> opening([conn, ws, request](std::function<void(bool)> done) {
    conn->openWaiter = std::move(done);
    ws->open(request);
  });
  const bool opened = co_await opening;
  if (!*alive) co_return;
  // Open is not taken: the service may still refuse the session or the
  // token ("error", then a close) at every attempt. The connection is said
  // once the service answers (_onText).
  if (opened) _logAttempt("WebSocket opened - waiting for the service to take it", LogLevel::debug);
}

void VoiceNoteWebsocketController::_wire(const std::shared_ptr<Connection>& conn) {
  QWebSocket* ws = conn->socket;
  connect(ws, &QWebSocket::connected, this, [conn] {
    conn->opened = true;
    conn->finishOpen(true);
  });
  connect(ws, &QWebSocket::textMessageReceived, this, [this, conn](const QString& text) { _onText(conn, text); });
  connect(ws, &QWebSocket::disconnected, this, [this, conn] { _onClosed(conn); });
  connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
          [this, conn, ws](QAbstractSocket::SocketError error) {
            _onError(conn, ws->errorString().toStdString(), socketErrorKind(error));
          });
}

void VoiceNoteWebsocketController::_onText(const std::shared_ptr<Connection>& conn, const QString& text) {
  if (conn->ended || conn != _current) return;
  auto alive = _alive;
  const auto message = parseJson(text.toStdString());
  // A service that turns the session away says "error" at every attempt,
  // in words that may differ each time: one more failed attempt, counted.
  const bool refusal = isErrorMessage(message);
  const std::string line = "WebSocket message: " + loggableMessage(text);
  if (refusal) _logAttempt(line, LogLevel::info, "message: error");
  else logLine(lcRecordingSocket(), _isChatter(message) ? LogLevel::debug : LogLevel::info, line);
  if (refusal && errorRefusesToken(*message)) {
    _onTokenRefused(conn);
    if (!*alive || conn->ended) return;
  }
  if (refusal && !conn->answered) {
    // "error" before the service took the socket is a refusal, not a
    // connection: nothing is sent on it, and its connect's waiter hears
    // false when it closes.
    try {
      _dispatch(*message);
    } catch (const std::exception& e) {
      logLine(std::string("Error in WebSocket listener: ") + e.what());
    }
    return;
  }
  // Connected before the waiter hears of it: a waiter that sends at once
  // must find the socket up, or it forces a reconnect that closes it again.
  wssState = VoiceWssStates::CONNECTED;
  if (!conn->answered) {
    // The service answers: the attempts before this one are said, counted.
    conn->answered = true;
    _attemptLines.settle();
    logLine("WebSocket connected successfully");
    // The service takes tokens again: its next refusal may be renewed.
    _env.renewals->renewedToken.clear();
    _env.renewals->told = false;
    if (std::exchange(_renewedUnconfirmed, false)) logLine("Live socket accepted with the renewed access token");
  }
  if (!conn->gaveTrue) {
    conn->gaveTrue = true;
    // This one event resumes several senders, in this order: the owner's
    // first writes (audio that must precede anything else), the connect's
    // waiter (which may send END at once), then the message itself.
    if (callback) callback->onSessionReadyToSend();
    if (!*alive || conn->ended) return;
    if (conn->onResult) conn->onResult(true);
    if (!*alive || conn->ended) return;
  }
  try {
    if (!message) throw std::runtime_error("message is not JSON");
    _dispatch(*message);
  } catch (const std::exception& e) {
    logLine(std::string("Error in WebSocket listener: ") + e.what());
  }
}

void VoiceNoteWebsocketController::_giveUpCurrent() {
  const auto conn = _current;
  if (!conn || conn->ended) return;
  // Whatever was sent on it and not acknowledged is in doubt from here:
  // its owner sends it again on the next socket.
  conn->ended = true;
  conn->givenUp = true;
  auto alive = _alive;
  conn->finishOpen(false);
  if (!*alive) return;
  conn->giveFalse();
  if (!*alive || !conn->opened) return;
  logLine(lcRecordingSocket(), LogLevel::debug, "WebSocket given up for a new one before its close completed");
  if (callback) callback->onSessionDisconnected();
}

void VoiceNoteWebsocketController::_onClosed(const std::shared_ptr<Connection>& conn) {
  if (conn->ended) {
    if (!std::exchange(conn->givenUp, false)) return;
    // A step of a reconnection: the end of the socket given up for a new
    // one, its owner told already.
    _logAttempt("WebSocket closed (replaced socket)", LogLevel::debug);
    if (conn->socket) conn->socket->deleteLater();
    return;
  }
  conn->ended = true;
  if (conn->socket) conn->socket->deleteLater();
  auto alive = _alive;
  conn->finishOpen(false);
  if (!*alive) return;
  conn->giveFalse();
  if (!*alive) return;
  if (conn != _current) {
    // A step of a reconnection: the old socket's end.
    _logAttempt("WebSocket closed (replaced socket)", LogLevel::debug);
    return;
  }
  if (!conn->opened) {
    // Closed before the upgrade completed: the open failed.
    const std::string error = "connection closed before the socket opened";
    _logAttempt("WebSocket failed " + error, LogLevel::debug);
    wssState = VoiceWssStates::DISCONNECTED;
    if (callback) callback->onSessionError(error, "closed before open");
    return;
  }
  if (!conn->answered && conn->socket &&
      (isTokenRefusedCloseCode(conn->socket->closeCode()) ||
       saysTokenRefused(conn->socket->closeReason().toStdString()))) {
    _onTokenRefused(conn);
    if (!*alive) return;
  }
  // Closed before the service said anything but "error": one more failed
  // attempt.
  if (!conn->answered) _logAttempt("WebSocket closed");
  else if (_disposed) logLine(lcRecordingSocket(), LogLevel::debug, "WebSocket closed");  // our own end of the session
  else logLine("WebSocket closed");
  wssState = VoiceWssStates::DISCONNECTED;
  if (callback) callback->onSessionDisconnected();
}

void VoiceNoteWebsocketController::_onError(const std::shared_ptr<Connection>& conn, const std::string& rawError,
                                            const std::string& kind) {
  if (conn->ended) return;
  conn->ended = true;
  const std::string error = _reportedError(rawError);
  if (conn->socket) {
    conn->socket->abort();
    conn->socket->deleteLater();
  }
  auto alive = _alive;
  conn->finishOpen(false);
  if (!*alive) return;
  conn->giveFalse();
  if (!*alive) return;
  if (conn != _current) {
    _logAttempt("WebSocket error (replaced socket): " + error, LogLevel::debug, "replaced: " + kind);
    return;
  }
  if (!conn->opened) {
    // An upgrade refused with 401: the service turned the token away at
    // the door.
    if (refusesTokenAtUpgrade(rawError)) {
      _onTokenRefused(conn);
      if (!*alive) return;
    }
    _logAttempt("WebSocket failed " + error, LogLevel::debug, "failed: " + kind);
    wssState = VoiceWssStates::DISCONNECTED;
    if (callback) callback->onSessionError(error, kind);
    return;
  }
  // The callback's owner says it on the console, with what it does next.
  logLine(lcRecordingSocket(), LogLevel::debug, "WebSocket error: " + error);
  wssState = VoiceWssStates::DISCONNECTED;
  if (callback) callback->onSessionError(error, kind);
  // An error ends the connection as a close does; without this the owner
  // would never start its recovery.
  if (*alive && callback && conn == _current) callback->onSessionDisconnected();
}

void VoiceNoteWebsocketController::_dispatch(const Json& message) {
  if (!message.is_object()) throw std::runtime_error("message is not a JSON object");
  const auto typeIt = message.find("type");
  const std::string type = typeIt != message.end() && typeIt->is_string() ? typeIt->get<std::string>() : "";
  if (type == "session_created" || type == "session_resumed") {
    const auto idIt = message.find("session_id");
    const std::optional<std::string> id =
        idIt != message.end() && idIt->is_string() ? std::optional<std::string>(idIt->get<std::string>()) : std::nullopt;
    if (!_acceptsSessionAnswer(type, id)) {
      // Frames and END go on under the client's own id: a server (or anyone
      // in its place) must not move a live session to another one, where an
      // END could close someone else's session.
      logLine("Ignored " + type + " for session " + (sessionId.empty() ? std::string("(none)") : sessionId) +
              ": it names " + (id ? "another session" : "no session"));
      return;
    }
    sessionId = id.value_or("");
    sessionCreated = true;
    if (callback) callback->onSessionConnected();
  } else if (type == "chunk_received") {
    auto alive = _alive;
    for (const auto& id : ackedChunkIds(message)) {
      if (!*alive) return;
      if (callback) callback->onSessionDataResponse("chunk_received", id);
    }
  } else if (type == "session_cancelled") {
    if (callback) callback->onSessionCancelled();
  } else if (type == "session_ended") {
    if (callback) callback->onSessionEnded();
  } else if (type == "error") {
    if (callback) callback->onSessionError("Error from websocket", "error message");
  } else if (type == "transcript_chunk") {
    if (callback) callback->onLiveTranscript(message);
  } else {
    logLine("Unknown WebSocket message type: " +
            (typeIt != message.end() ? loggedValue(dumpJson(*typeIt), input_limits::kLogExcerptBytes)
                                     : std::string("null")));
  }
}

void VoiceNoteWebsocketController::_onTokenRefused(const std::shared_ptr<Connection>& conn) {
  // The service may say it twice on one socket (its message, its close).
  if (conn->token.empty() || _disposed || std::exchange(conn->tokenRefused, true)) return;
  if (conn->token == _renewalAskedFor) {
    // Refused again while its renewal runs (or after the service refused
    // that too): one more refusal, counted with the other attempts.
    _logAttempt("The service refused the access token again", LogLevel::info, "token refused");
    return;
  }
  LiveSocketRenewals& renewals = *_env.renewals;
  if (!renewals.renewedToken.empty() && conn->token == renewals.renewedToken) {
    // Renewed and refused all the same: another token would fare no better
    // and would cost the account a refresh at every attempt. The owner's
    // reconnection loop tries again at its pace; the audio waits on disk.
    if (!std::exchange(renewals.told, true))
      logLine("The service refuses the live socket even with a renewed access token - the recording is kept on "
              "this computer and sent once the service takes the socket again");
    else
      _logAttempt("The service refused the renewed access token again", LogLevel::debug, "token refused");
    return;
  }
  _renewalAskedFor = conn->token;
  logLine("The service refused the live socket's access token - renewing it");
  _renewal = std::make_shared<Renewal>();
  startDetached(_renew(conn->token), "renewing a refused access token");
}

QCoro::Task<> VoiceNoteWebsocketController::_renew(std::string refusedToken) {
  auto alive = _alive;
  auto renewal = _renewal;
  // The connects waiting for this renewal go on; until then `_renewal`
  // stays set, so a destructor that comes during any wait below still
  // finds them and lets them end.
  auto finish = [this, renewal] {
    if (_renewal == renewal) _renewal.reset();
    if (renewal) renewal->finish();
  };
  TokenRenewal outcome = TokenRenewal::failed;
  try {
    auto renew = _env.renewRefusedToken(refusedToken);
    outcome = co_await std::move(renew);
  } catch (...) {
    outcome = TokenRenewal::failed;
  }
  if (!*alive) co_return;
  if (refusedToken != _renewalAskedFor) {
    // Another token was refused meanwhile; its own renewal speaks for it.
    finish();
    co_return;
  }
  switch (outcome) {
    case TokenRenewal::renewed:
      logLine("Access token renewed - the live socket reconnects with it");
      _renewedUnconfirmed = true;
      break;
    case TokenRenewal::alreadyStored:
      // A late refusal of a token replaced meanwhile: the stored one is not
      // the renewal's, and a refusal of it may still be renewed.
      logLine(lcRecordingSocket(), LogLevel::debug,
              "The refused access token was replaced already - the live socket reconnects with the stored one");
      break;
    case TokenRenewal::refused:
      // The refresh has asked for the session-expired dialog; until the
      // user signs in again none of the app's sockets opens with the
      // refused token.
      _env.renewals->expiredToken = refusedToken;
      logLine("The service refused to renew the access token - the session has expired");
      break;
    case TokenRenewal::failed:
      // Nothing is known: the next refusal tries again.
      logLine("The access token could not be renewed now - trying again at the next refusal");
      _renewalAskedFor.clear();
      break;
  }
  if (outcome == TokenRenewal::renewed) {
    // The token it brought, as the next connect reads it: the one whose
    // refusal is not renewed again.
    std::string renewed;
    try {
      renewed = co_await _env.accessToken();
    } catch (...) {
    }
    if (!*alive) co_return;
    if (!renewed.empty() && renewed != refusedToken) {
      _env.renewals->renewedToken = renewed;
      _env.renewals->told = false;
    }
  }
  // Connects that waited open with the new token; otherwise the owner's
  // next attempt does, at its reconnection's pace: a renewal is one step of
  // that loop, not a loop of its own.
  finish();
}

// Acknowledgements and transcript lines come many times a second while a
// recording streams, and the session's start and end have lines of their own
// from the recorder: these show only when socket debug lines are asked for.
// Errors, cancellations and anything unexpected stay on the console.
bool VoiceNoteWebsocketController::_isChatter(const std::optional<Json>& message) {
  if (!message || !message->is_object()) return false;
  const auto type = message->find("type");
  if (type == message->end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  return name == "chunk_received" || name == "transcript_chunk" || name == "session_created" ||
         name == "session_resumed" || name == "session_ended";
}

bool VoiceNoteWebsocketController::_acceptsSessionAnswer(const std::string& type,
                                                        const std::optional<std::string>& id) const {
  // The answer to this client's own create names the session the server
  // made: it is taken as it is (an id the server chose, or none).
  if (type == "session_created" && !sessionCreated) return true;
  // Every other answer must name the session the client asked for.
  return id && !sessionId.empty() && *id == sessionId;
}

bool VoiceNoteWebsocketController::saysTokenRefused(std::string_view raw) {
  const std::string text = QString::fromUtf8(raw.data(), qsizetype(raw.size())).toLower().toStdString();
  auto has = [&text](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("unauthorized") || has("unauthorised") || has("unauthenticated") || has("not authenticated") ||
      has("authentication failed") || has("authentication required"))
    return true;
  return has("token") && (has("invalid") || has("expired") || has("revoked") || has("not valid") ||
                          has("refused") || has("rejected") || has("unknown"));
}

bool VoiceNoteWebsocketController::errorRefusesToken(const Json& errorMessage) {
  if (!errorMessage.is_object()) return false;
  for (const char* key : {"message", "error", "detail", "reason", "code"}) {
    const auto it = errorMessage.find(key);
    if (it != errorMessage.end() && it->is_string() && saysTokenRefused(it->get_ref<const std::string&>()))
      return true;
  }
  return false;
}

bool VoiceNoteWebsocketController::isTokenRefusedCloseCode(int code) { return code == 4401; }

std::string VoiceNoteWebsocketController::loggableMessage(const QString& text) {
  // Masked whole before the cut: a token across the cut is not left half
  // visible.
  const QString scrubbed = QString::fromStdString(scrubSecrets(text.toStdString()));
  if (static_cast<size_t>(text.size()) <= kMaxLoggedMessageChars) return scrubbed.toStdString();
  return scrubbed.left(static_cast<qsizetype>(kMaxLoggedMessageChars)).toStdString() + "... (" +
         std::to_string(text.size()) + " characters)";
}

std::vector<std::string> VoiceNoteWebsocketController::ackedChunkIds(const Json& message) {
  std::vector<std::string> ids;
  if (!message.is_object()) return ids;
  if (auto list = message.find("chunk_ids"); list != message.end() && list->is_array()) {
    std::unordered_set<std::string> seen;
    for (const auto& item : *list)
      if (item.is_string() && !item.get<std::string>().empty() && seen.insert(item.get<std::string>()).second)
        ids.push_back(item.get<std::string>());
  }
  if (!ids.empty()) return ids;
  if (auto one = message.find("chunk_id"); one != message.end() && one->is_string() && !one->get<std::string>().empty())
    ids.push_back(one->get<std::string>());
  return ids;
}

bool VoiceNoteWebsocketController::isWebsocketConnected() const {
  return wssState == VoiceWssStates::CONNECTED && _socket && _socket->state() == QAbstractSocket::ConnectedState;
}

std::string VoiceNoteWebsocketController::socketErrorKind(QAbstractSocket::SocketError error) {
  const char* name = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
  return name ? std::string("socket ") + name : "socket error " + std::to_string(int(error));
}

std::string VoiceNoteWebsocketController::_reportedError(const std::string& text) const {
  // loggedValue masks the secrets (this socket's token is one) before it cuts.
  return loggedValue(text, input_limits::kLogExcerptBytes);
}

void VoiceNoteWebsocketController::_logAttempt(const std::string& line, LogLevel level, const std::string& key) {
  const QLoggingCategory& category = level == LogLevel::info ? lcNorvo() : lcRecordingSocket();
  _attemptLines.note(key.empty() ? line : key, [line, level, &category](const std::string& repeats) {
    logLine(category, level, line + repeats);
  });
}

Json VoiceNoteWebsocketController::_idValue() const { return sessionId.empty() ? Json(nullptr) : Json(sessionId); }

bool VoiceNoteWebsocketController::_write(const Json& message) {
  if (!_socket || _socket->state() != QAbstractSocket::ConnectedState) return false;
  _socket->sendTextMessage(QString::fromStdString(dumpJson(message)));
  return true;
}

QCoro::Task<> VoiceNoteWebsocketController::reconnectWss(ResultFn onResult) {
  auto alive = _alive;
  // Every frame or chunk handed over while the socket is down asks for one.
  _logAttempt("reconnectWss called, current state: " + toString(wssState));
  if (isWebsocketConnected()) {
    if (onResult) onResult(true);
    co_return;
  }
  bool online = false;
  try {
    online = co_await _env.isInternetAvailable();
  } catch (...) {
    online = false;
  }
  if (!*alive) co_return;
  if (online && wssState != VoiceWssStates::CONNECTING) {
    co_await connectWebsocket(std::move(onResult));
    co_return;
  }
  if (onResult) onResult(false);
}

QCoro::Task<> VoiceNoteWebsocketController::forceReconnect(ResultFn onResult) {
  auto alive = _alive;
  // The upload manager names the reconnection on the console; these are its
  // steps.
  logLine(lcRecordingSocket(), LogLevel::debug, "Force reconnecting WebSocket...");
  wssState = VoiceWssStates::DISCONNECTING;
  // The pause lets a socket we close finish its closing handshake before the
  // session is resumed on a new one. A socket the server or the network
  // already closed has nothing to finish: the new one opens at once.
  bool closedOne = false;
  if (_socket && _socket->state() != QAbstractSocket::UnconnectedState) {
    _socket->close();
    closedOne = true;
    logLine(lcRecordingSocket(), LogLevel::debug, "Closed existing WebSocket");
  } else {
    logLine(lcRecordingSocket(), LogLevel::debug, "Error closing WebSocket: no open socket (might already be closed)");
  }
  if (!*alive) co_return;
  wssState = VoiceWssStates::DISCONNECTED;
  if (closedOne) {
    co_await appClock().delay(kForceReconnectPauseMs);
    if (!*alive) co_return;
  }
  co_await connectWebsocket(std::move(onResult));
}

void VoiceNoteWebsocketController::sendAudioData(const std::string& chunkId, const std::string& base64) {
  if (!isWebsocketConnected()) {
    startDetached(reconnectWss(), "reconnectWss");
    return;
  }
  Json msg;
  msg["type"] = "data";
  msg["data"] = base64;
  msg["id"] = _idValue();
  msg["chunk_id"] = chunkId;
  _write(msg);
}

void VoiceNoteWebsocketController::sendPauseReq() {
  if (!isWebsocketConnected()) return;
  Json msg;
  msg["type"] = "pause";
  msg["id"] = _idValue();
  _write(msg);
}

void VoiceNoteWebsocketController::sendCancelReq() {
  if (!isWebsocketConnected()) {
    logLine("Cannot send cancel request - WebSocket not connected (offline mode)");
    logLine("   Session will be cleaned up locally without notifying server");
    return;
  }
  Json msg;
  msg["type"] = "cancel";
  msg["id"] = _idValue();
  _write(msg);
}

bool VoiceNoteWebsocketController::sendSpeakerActivity(const std::vector<Json>& events) {
  if (events.empty() || !isWebsocketConnected()) return false;
  try {
    Json msg;
    msg["type"] = "speaker_activity";
    msg["id"] = _idValue();
    msg["events"] = Json::array();
    for (const auto& e : events) msg["events"].push_back(e);
    return _write(msg);
  } catch (const std::exception& e) {
    logLine(std::string("Error sending speaker activity: ") + e.what());
    return false;
  }
}

QCoro::Task<bool> VoiceNoteWebsocketController::sendEndReq(std::optional<std::string> title) {
  auto alive = _alive;
  try {
    Json msg;
    msg["type"] = "end";
    msg["id"] = _idValue();
    msg["title"] = title ? Json(*title) : Json(nullptr);
    msg["device_type"] = "windows";
    if (!sessionId.empty()) {
      const std::string sid = sessionId;
      auto metadata = co_await _env.sessionMetadata(sid);
      if (!*alive) co_return false;
      if (metadata) {
        msg["start_time"] = isoUtc(metadata->createdAt, metadata->createdAtMicros);
        if (metadata->endTime) msg["end_time"] = isoUtc(*metadata->endTime, metadata->endTimeMicros);
        msg["duration"] = metadata->elapsedSeconds;
      }
      // An unreadable record must not hold the session's END back for ever.
      std::optional<Json> disclosure;
      std::string disclosureError;
      try {
        disclosure = co_await _env.disclosureRecord(sid);
      } catch (...) {
        disclosureError = exceptionText(std::current_exception());
      }
      if (!*alive) co_return false;
      if (!disclosureError.empty())
        logLine("Disclosure record of " + sid + " unreadable, END sent without it: " + disclosureError);
      else if (disclosure && disclosure->is_object())
        msg["disclosure"] = *disclosure;
    }
    // Only on a socket the service has spoken on: a socket that replaced
    // the one this END began on gets its owner's held audio at its first
    // message, and END must not overtake it.
    if (!isWebsocketConnected()) throw std::runtime_error("socket is not connected");
    if (!_write(msg)) throw std::runtime_error("socket is not open");
    co_return true;
  } catch (...) {
    logLine("Error sending end request: " + _reportedError(exceptionText(std::current_exception())));
  }
  co_return false;
}

QCoro::Task<> VoiceNoteWebsocketController::dispose() {
  _attemptLines.settle();
  _disposed = true;
  wssState = VoiceWssStates::DISCONNECTED;
  if (!_socket) {
    logLine("Error closing WebSocket (may not have been initialized): no socket was opened");
  } else {
    _socket->close();
  }
  wssState = VoiceWssStates::DISCONNECTED;
  co_return;
}

}  // namespace norvo
