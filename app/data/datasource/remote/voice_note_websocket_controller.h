#pragma once
// Client of the live audio websocket: one instance per recording session. It
// opens the socket, sends the client messages (audio, pause, cancel, speaker
// activity, END), decodes the server's messages and reports everything to its
// ILiveAudioWssCallback. It keeps no queue and resends nothing: its senders
// track unacknowledged ids themselves.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QCoroTask>
#include <QWebSocket>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/models/token_renewal.h"
#include "support/json.h"
#include "support/log_scrubber.h"
#include "support/logging.h"
#include "support/repeated_lines.h"

namespace norvo {

enum class VoiceWssStates { CONNECTED, CONNECTING, DISCONNECTED, DISCONNECTING };
std::string toString(std::optional<VoiceWssStates> state);  // "VoiceWssStates.CONNECTED"

class ILiveAudioWssCallback {
 public:
  virtual ~ILiveAudioWssCallback() = default;
  virtual void onSessionConnecting() {}
  // The service's first message on a new socket arrived and nothing was
  // sent on it yet. Called before the connect's result is given and before
  // the message is handled (onSessionConnected): what the owner writes here
  // goes out ahead of everything those resume (held audio before END).
  virtual void onSessionReadyToSend() {}
  virtual void onSessionConnected() = 0;
  // The socket closed, or a new connect gave it up before its close
  // completed: what was sent on it and not acknowledged may not have
  // arrived. Told once per opened socket.
  virtual void onSessionDisconnected() = 0;
  // `message` is the error's text, which may quote the other end (a refused
  // upgrade's reason), cut to input_limits::kLogExcerptBytes. `kind` names
  // what failed in fixed words, the same at every occurrence whatever the
  // text says: a line repeated at every attempt is counted by it.
  virtual void onSessionError(const std::string& message, const std::string& kind) = 0;
  virtual void onSessionDataResponse(const std::string& type, const std::string& data) = 0;
  virtual void onSessionCancelled() = 0;
  virtual void onSessionEnded() = 0;
  virtual void onLiveTranscript(const Json& message) {}
};

// What END reports of a stored session.
struct EndSessionMetadata {
  QDateTime createdAt;
  int createdAtMicros = 0;
  std::optional<QDateTime> endTime;
  int endTimeMicros = 0;
  int64_t elapsedSeconds = 0;
};

// What the app's live sockets (the recorder's, the pending uploads') share
// about renewing a refused access token.
struct LiveSocketRenewals {
  // The token the last renewal brought, until the service takes a socket
  // again. A refusal of it renews nothing: the service refuses the socket
  // even with a fresh token, and a renewal at every refusal would rotate the
  // account's tokens as fast as sockets open. Those refusals are failed
  // attempts of the owner's reconnection loop, at its pace.
  std::string renewedToken;
  // That refusal was said on the console.
  bool told = false;
  // A token the service refused and whose renewal it refused too (the
  // session expired): no socket offers it again.
  std::string expiredToken;
};

// What the client needs from the rest of the app. Each piece is a provider so
// the socket client does not depend on the classes behind it.
struct LiveSocketEnvironment {
  // Bare host, may carry a port; a "127." host means plain ws://.
  std::string apiHost;
  // The current access token, refreshed first when it has expired. Throws
  // when no token can be had.
  std::function<QCoro::Task<std::string>()> accessToken;
  std::function<QCoro::Task<bool>()> isInternetAvailable;
  // The stored metadata of a session, or nothing. Throws on store failure.
  std::function<QCoro::Task<std::optional<EndSessionMetadata>>(std::string sessionId)> sessionMetadata;
  // The stored disclosure record of a session, or nothing. Throws when the
  // stored record is unreadable.
  std::function<QCoro::Task<std::optional<Json>>(std::string sessionId)> disclosureRecord;
  // Renews the access token after the service refused `refusedToken` (the
  // app's usual refresh, as a refused REST call makes); never throws.
  std::function<QCoro::Task<TokenRenewal>(std::string refusedToken)> renewRefusedToken;
  // Shared by every client made with this environment; a client given none
  // keeps its own.
  std::shared_ptr<LiveSocketRenewals> renewals;
};

// The environment new clients get. Pieces left unset by the app's wiring keep
// their built-in hooks: the build's API host; no access token (connects fail
// with "no access token source installed"); internet assumed available; no
// stored session metadata; the disclosure record store; no renewal (a
// refused token stays refused); one record of renewals for all clients.
LiveSocketEnvironment defaultLiveSocketEnvironment();
void setDefaultLiveSocketEnvironment(LiveSocketEnvironment env);

class VoiceNoteWebsocketController : public QObject {
  Q_OBJECT
 public:
  using ResultFn = std::function<void(bool)>;

  // The service's messages are small (acknowledgements, transcript pieces);
  // a larger one closes the socket instead of freezing the event loop.
  static constexpr quint64 kMaxIncomingMessageBytes = 1 << 20;
  // forceReconnect's pause between closing an open socket and connecting.
  static constexpr int64_t kForceReconnectPauseMs = 500;
  // Longest server message text that reaches a log line.
  static constexpr size_t kMaxLoggedMessageChars = 500;

  explicit VoiceNoteWebsocketController(ILiveAudioWssCallback* callback,
                                        LiveSocketEnvironment env = defaultLiveSocketEnvironment(),
                                        QObject* parent = nullptr);
  ~VoiceNoteWebsocketController() override;

  ILiveAudioWssCallback* const callback;
  std::optional<VoiceWssStates> wssState;
  std::string sessionId;
  bool sessionCreated = false;
  std::string calendarMeetingId;
  int channels = 1;

  QCoro::Task<> connectWebsocket(ResultFn onResult = {});
  QCoro::Task<> reconnectWss(ResultFn onResult = {});
  QCoro::Task<> forceReconnect(ResultFn onResult = {});
  bool isWebsocketConnected() const;

  // Not connected: the audio is dropped and a reconnect is started.
  void sendAudioData(const std::string& chunkId, const std::string& base64);
  void sendPauseReq();
  void sendCancelReq();
  bool sendSpeakerActivity(const std::vector<Json>& events);
  QCoro::Task<bool> sendEndReq(std::optional<std::string> title);
  QCoro::Task<> dispose();

  // Each id once, in the order of its first appearance.
  static std::vector<std::string> ackedChunkIds(const Json& message);
  // The message for a log line: the app's secrets masked, then cut to
  // kMaxLoggedMessageChars, with its size.
  static std::string loggableMessage(const QString& text);
  // The kind of a socket error: "socket " and the error's name
  // ("socket ConnectionRefusedError").
  static std::string socketErrorKind(QAbstractSocket::SocketError error);
  // Whether a received message is routine (acknowledgements and transcript
  // lines, many a second, and the session's start and end, which the
  // recorder reports itself): logged at debug level.
  static bool _isChatter(const std::optional<Json>& message);
  // Whether the service's words (an "error" message's texts, a close
  // reason) say that it refused the access token: "invalid or expired
  // token", "Unauthorized", "token revoked".
  static bool saysTokenRefused(std::string_view text);
  static bool errorRefusesToken(const Json& errorMessage);
  // Whether a close code means the same: 4401, the "unauthorized" of the
  // codes that mirror HTTP statuses.
  static bool isTokenRefusedCloseCode(int code);

  // The URL a connect with this token opens now; query values are
  // percent-encoded.
  QUrl buildUrl(const std::string& token) const;

 private:
  struct Connection;
  void _wire(const std::shared_ptr<Connection>& conn);
  void _onText(const std::shared_ptr<Connection>& conn, const QString& text);
  void _onClosed(const std::shared_ptr<Connection>& conn);
  void _onError(const std::shared_ptr<Connection>& conn, const std::string& error, const std::string& kind);
  // The service refused the token `conn` opened with: renewed once (a
  // connect waits for the renewal), and the owner's next attempt opens with
  // the new token; a renewal the service refuses too ends the session (the
  // refresh asks for the session-expired dialog), and the same token is not
  // offered again. A refusal of the token a renewal brought renews nothing
  // until the service takes a socket again.
  void _onTokenRefused(const std::shared_ptr<Connection>& conn);
  QCoro::Task<> _renew(std::string refusedToken);
  // A new connect gives up the current connection, open or with its close
  // still pending: it ends here, as a close would end it, and its owner
  // hears of it now (its late close is a replaced socket's and says nothing).
  void _giveUpCurrent();
  // An error text as it is reported and logged: the app's secrets, this
  // socket's token among them, masked (whole, before any cut), then cut to
  // input_limits::kLogExcerptBytes.
  std::string _reportedError(const std::string& text) const;
  void _dispatch(const Json& message);
  // Whether a "session_created" or "session_resumed" naming `id` (none for
  // a null or missing id) answers what this client asked: a create's answer
  // while no session is established, else only the client's own id.
  bool _acceptsSessionAnswer(const std::string& type, const std::optional<std::string>& id) const;
  bool _write(const Json& message);
  Json _idValue() const;
  // A line of the attempts to get the socket back (its connects, their
  // failures): said once, then at most every 30 s with how often it came,
  // and its count at the next change (connected, or disposed). It is known
  // by `key`, or by its text when none is given.
  void _logAttempt(const std::string& line, LogLevel level = LogLevel::info, const std::string& key = {});

  LiveSocketEnvironment _env;
  QPointer<QWebSocket> _socket;
  std::shared_ptr<Connection> _current;
  // The token the latest connect opened its socket with, masked in every
  // line while this client lives (and for a while after): the service may
  // quote it after the app's token was refreshed.
  LogSecret _openedWith;
  // The refused token this client last asked a renewal for (once each).
  std::string _renewalAskedFor;
  // Connects waiting for the renewal under way; empty when none runs.
  struct Renewal;
  std::shared_ptr<Renewal> _renewal;
  // A renewed token is in use and the service has not yet taken a socket
  // with it: its acceptance is said.
  bool _renewedUnconfirmed = false;
  uint64_t _connectSerial = 0;
  RepeatedLines _attemptLines;
  bool _disposed = false;
  std::shared_ptr<bool> _alive;  // false once destroyed; checked after every co_await
};

}  // namespace norvo
