#pragma once
// The dev service's live audio websocket "/audio/stream/ws": creates and
// resumes sessions, acknowledges audio ids, answers "end" with
// "session_ended", sends transcript pieces and writes each session's received
// audio to <data-dir>/audio_stream/<sessionId>.wav (de-duplicated by id,
// ordered by the id's stamp) so people and tests can check what arrived.
//
// Fault injection (command line, or GET/POST /dev/audio-stream/faults with a
// JSON object of the same names):
//   dropAfterMessages  abort the next connection once it has received this many
//                      client messages (one-shot; the setting resets to 0)
//   dropEveryMessages  abort every connection once it has received this many
//                      client messages (stays set)
//   withholdAcks       acknowledge nothing
//   duplicateAcks      send every acknowledgement twice
//   ackDelayMs         delay every acknowledgement
//   ackDelayInTurnMs   answer each message (acknowledgements, "session_ended")
//                      this long after the previous answer of its connection:
//                      a service that falls further behind with every message
//   refuseResume       answer a resume with "error" and close
//   refuseTokens       refuse every socket as if its token were invalid or
//                      expired ("error" naming the token, then a close), while
//                      the REST API keeps taking and renewing the same tokens
//   sendError          send one "error" message after the next session message (one-shot)
//   errorFrame         the text frame that "error" message is, as it stands (at
//                      most 64 KiB; empty: {"type":"error","message":"injected
//                      error"}), so a test can quote what it likes in the
//                      encoding it likes
//   endAckDelayMs      answer "end" with "session_ended" this much later
//   withholdEndAck     never answer "end"
//   dropNow            (POST only) abort every open live socket at once
//   refuseUpgrade      answer every upgrade with this HTTP status (400-599)
//                      instead of switching protocols; 0 turns it off
//   refuseUpgradeReason the reason phrase of that answer (printable ASCII, at
//                      most 64 KiB); each "#" in it becomes the number of the
//                      refusal, so the reason differs at every attempt
//
// Each session is also kept in <data-dir>/audio_stream/<sessionId>.journal,
// one JSON record a line appended as messages arrive (a process killed at any
// moment leaves every record written before it), and read back by
// `restoreSessions()` at start, so a service started again on the same data
// folder resumes the sessions of the one before.
//
// Audio recorded from a position-coded signal (position_code.h) is also
// counted by sample position: GET /dev/audio-stream/sessions/<id> reports the
// samples received, the distinct positions, and those repeated or missing,
// so repeats that share no id are seen.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocket>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_tokens.h"

class QAbstractHttpServer;
class QHttpServer;
class QCommandLineParser;
class QTcpSocket;

namespace norvo::dev {

struct AudioStreamFaults {
  int dropAfterMessages = 0;
  int dropEveryMessages = 0;
  bool withholdAcks = false;
  bool duplicateAcks = false;
  int ackDelayMs = 0;
  int ackDelayInTurnMs = 0;
  bool refuseResume = false;
  bool refuseTokens = false;
  bool sendError = false;
  std::string errorFrame;
  int endAckDelayMs = 0;
  bool withholdEndAck = false;
  bool dropNow = false;
  int refuseUpgrade = 0;
  std::string refuseUpgradeReason = "Refused";

  static constexpr size_t kMaxRefuseReasonBytes = 64 * 1024;
  static constexpr size_t kMaxErrorFrameBytes = 64 * 1024;

  nlohmann::ordered_json toJson() const;
  // Takes the keys present in `j`; unknown keys are an error (returned text).
  std::optional<std::string> merge(const nlohmann::json& j);
};

struct AudioStreamSession {
  std::string id;
  int channels = 1;
  // Audio id -> PCM; the first copy of an id wins.
  std::map<std::string, QByteArray> audio;
  int connections = 0;
  // The accounts (e-mail) whose tokens opened the session's sockets, in
  // the order they first did.
  std::vector<std::string> senders;
  bool paused = false;
  bool cancelled = false;
  bool ended = false;
  int ends = 0;  // "end" messages received (a client sends one per session)
  nlohmann::ordered_json endMessage;
  std::vector<nlohmann::ordered_json> speakerActivity;
  int transcriptPieces = 0;
};

class AudioStreamService : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kPath = "/audio/stream/ws";

  explicit AudioStreamService(QString dataDir, QObject* parent = nullptr);
  ~AudioStreamService() override;

  static void addOptions(QCommandLineParser& parser);
  // False (with the reason in `error`) when an option value is unusable.
  bool applyOptions(const QCommandLineParser& parser, QString* error = nullptr);

  // Aborts every open live socket (a network drop at a chosen moment).
  int dropAllConnections();
  // Ends each open live socket when it receives its `more`-th message from
  // now on, before handling it (a drop at a chosen frame). The answers to
  // earlier messages reach the client first: the socket is closed after
  // them, not aborted.
  void dropOpenConnectionsAfter(int more);

  // Serves websocket upgrades of `server` (other paths are refused).
  void attach(QAbstractHttpServer* server);
  // GET/POST /dev/audio-stream/faults, GET /dev/audio-stream/sessions/<id>.
  void registerRoutes(QHttpServer* server);

  AudioStreamFaults faults;
  // Runs `fn` after `ms`; by default on a Qt timer. Tests that run on
  // virtual time put the service's delays on the same clock.
  using Later = std::function<void(int ms, std::function<void()> fn)>;
  void setLater(Later later) { later_ = std::move(later); }
  // The tokens a connection may carry; none (in-process tests of the socket
  // alone): any non-empty one.
  void setTokens(std::shared_ptr<DevTokens> tokens) { tokens_ = std::move(tokens); }

  // Reads back the sessions kept in the data folder by an earlier run; the
  // number restored. A torn last record (the process died while writing it)
  // is dropped, and cut off so later records follow a whole one; a journal
  // that cannot be read is left out with a warning.
  int restoreSessions();

  const AudioStreamSession* session(const std::string& id) const;
  QString wavPath(const std::string& sessionId) const;
  // The decoded query of every accepted upgrade, oldest first, token left out.
  const std::vector<std::map<std::string, std::string>>& connectQueries() const { return connectQueries_; }

  static std::optional<int64_t> stampOf(const std::string& id);
  static bool isSafeSessionId(const std::string& id);

 signals:
  void sessionEnded(QString sessionId);
  void clientMessage(QString type);

 private:
  struct Conn;
  void onNewConnection();
  void handle(QWebSocket* ws);
  // Answers the upgrade on `socket` with the refusal status and reason; the
  // websocket the server still makes of it is dropped when it comes.
  void refuseUpgrade(QTcpSocket* socket);
  void onText(const std::shared_ptr<Conn>& conn, const QString& text);
  void onClosed(const std::shared_ptr<Conn>& conn);
  void send(QWebSocket* ws, const nlohmann::ordered_json& message);
  void ack(const std::shared_ptr<Conn>& conn, const std::string& id);
  // Sends an answer now, or in its turn behind the connection's earlier
  // answers when the service is set to fall behind.
  void answer(const std::shared_ptr<Conn>& conn, nlohmann::ordered_json message);
  void answerNextInTurn(const std::shared_ptr<Conn>& conn);
  void later(int ms, std::function<void()> fn);
  // Rewrites the session's WAV file off the event loop; `written` (when
  // given) runs on this object's thread once the file is in place.
  void writeWav(const AudioStreamSession& s, std::function<void(bool ok)> written = {});
  // The file work of an END (WAV and end.json), then `done` on this
  // object's thread; a repeated END with nothing new since is not written
  // again, and `done` runs at once (or behind a write still under way).
  void writeEndFiles(AudioStreamSession& s, const QByteArray& endText, std::function<void()> done);
  QString journalPath(const std::string& sessionId) const;
  // Appends one record to the session's journal (one write, so a kill leaves
  // it whole or torn at the end, never mixed with another).
  void journal(const std::string& sessionId, const nlohmann::ordered_json& record);
  // Applies one journal record (or the message it stands for) to `s`; false
  // when the record is not one the journal writes.
  static bool apply(AudioStreamSession& s, const nlohmann::ordered_json& record);
  bool restoreSession(const QString& path);
  std::string newSessionId();

  class FileWriter;
  // What the END files of a session hold, and who waits for them.
  struct EndFiles {
    size_t audioIds = 0;
    QByteArray endText;
    bool written = false;
    int pending = 0;
    std::vector<std::function<void()>> waiting;
  };

  QString dataDir_;
  std::shared_ptr<DevTokens> tokens_;
  QPointer<QAbstractHttpServer> server_;
  std::map<std::string, AudioStreamSession> sessions_;
  std::vector<std::map<std::string, std::string>> connectQueries_;
  std::vector<std::weak_ptr<Conn>> conns_;
  uint64_t idCounter_ = 0;
  int refusedUpgrades_ = 0;
  // Peer ports of refused upgrades whose websocket has not come yet.
  std::set<quint16> refusedPeers_;
  Later later_;
  std::map<std::string, EndFiles> endFiles_;
  // Last: joined first, while the rest is still there.
  std::unique_ptr<FileWriter> writer_;
};

// Adds the live websocket and its control routes to the dev service.
void registerAudioStreamRoutes(QHttpServer& server, AudioStreamService& service);

}  // namespace norvo::dev
