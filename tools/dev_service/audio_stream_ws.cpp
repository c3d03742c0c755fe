/*
 * Serves a websocket audio-streaming service for development, with HTTP routes to change its
 * behaviour and to inspect sessions. Each upgraded socket is checked (path, token, session id) and
 * bound to a session. Its text messages then add base64 PCM chunks, acknowledge them, and record
 * pause, cancel, speaker activity and end. Each session change is first appended as a JSON line to
 * that session's journal and then applied in memory through apply, the same function
 * restoreSessions replays at start-up. WAV and end files are derived views written on the
 * FileWriter thread, whose completions are posted back to the service's thread; the
 * AudioStreamFaults settings make the service drop, delay, duplicate, withhold or refuse.
 */
#include "audio_stream_ws.h"

#include "position_code.h"

#include <QAbstractHttpServer>
#include <QCommandLineParser>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QtEndian>
#include <QMetaObject>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace norvo::dev {

using OJson = nlohmann::ordered_json;

namespace {
// Every line goes to stderr with a fixed prefix.
void log(const std::string& line) { std::fprintf(stderr, "[audio-ws] %s\n", line.c_str()); }

// The replace handler turns invalid UTF-8 inside strings into replacement characters instead of
// throwing from dump.
QByteArray jsonBytes(const OJson& j) {
  return QByteArray::fromStdString(j.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

// What an HTTP status line may carry as its reason: printable ASCII (no line
// break that would end it), within the setting's bound.
bool isReasonPhrase(const std::string& text) {
  return text.size() <= AudioStreamFaults::kMaxRefuseReasonBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Takes the first copy of an audio id; one transcript piece per second of new
// audio (20 frames of 50 ms).
void addAudio(AudioStreamSession& s, const std::string& id, const QByteArray& pcm) {
  // Only a new id can raise the count. For example, the 20th and the 40th distinct ids each add
  // one piece, while 39 distinct ids give one.
  if (s.audio.try_emplace(id, pcm).second && s.audio.size() % 20 == 0) ++s.transcriptPieces;
}
}  // namespace

// ordered_json keeps insertion order, so the settings are always listed in this order.
OJson AudioStreamFaults::toJson() const {
  return OJson{{"dropAfterMessages", dropAfterMessages},
               {"dropEveryMessages", dropEveryMessages},
               {"withholdAcks", withholdAcks},
               {"duplicateAcks", duplicateAcks},
               {"ackDelayMs", ackDelayMs},
               {"ackDelayInTurnMs", ackDelayInTurnMs},
               {"refuseResume", refuseResume},
               {"refuseTokens", refuseTokens},
               {"sendError", sendError},
               {"errorFrame", errorFrame},
               {"endAckDelayMs", endAckDelayMs},
               {"withholdEndAck", withholdEndAck},
               {"dropNow", dropNow},
               {"refuseUpgrade", refuseUpgrade},
               {"refuseUpgradeReason", refuseUpgradeReason}};
}

// Changes are made on a copy, and *this is replaced only when every key is known and every value
// valid; a rejected request leaves all the settings as they were.
std::optional<std::string> AudioStreamFaults::merge(const nlohmann::json& j) {
  if (!j.is_object()) return "expected a JSON object";
  AudioStreamFaults next = *this;
  for (const auto& [key, value] : j.items()) {
    auto wantInt = [&](int& field) -> bool {
      // Integer settings accept only whole numbers from 0 to 3,600,000.
      if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 3'600'000) return false;
      field = value.get<int>();
      return true;
    };
    auto wantBool = [&](bool& field) -> bool {
      if (!value.is_boolean()) return false;
      field = value.get<bool>();
      return true;
    };
    auto wantStatus = [&](int& field) -> bool {
      if (!value.is_number_integer()) return false;
      const int64_t v = value.get<int64_t>();
      // 0 turns the refusal off; any other status must be between 400 and 599.
      if (v != 0 && (v < 400 || v > 599)) return false;
      field = static_cast<int>(v);
      return true;
    };
    auto wantReason = [&](std::string& field) -> bool {
      if (!value.is_string() || !isReasonPhrase(value.get<std::string>())) return false;
      field = value.get<std::string>();
      return true;
    };
    auto wantErrorFrame = [&](std::string& field) -> bool {
      // Any text up to kMaxErrorFrameBytes is accepted, since the frame is sent as it stands.
      if (!value.is_string() || value.get<std::string>().size() > kMaxErrorFrameBytes) return false;
      field = value.get<std::string>();
      return true;
    };
    bool ok = false;
    if (key == "dropAfterMessages") ok = wantInt(next.dropAfterMessages);
    else if (key == "dropEveryMessages") ok = wantInt(next.dropEveryMessages);
    else if (key == "ackDelayMs") ok = wantInt(next.ackDelayMs);
    else if (key == "ackDelayInTurnMs") ok = wantInt(next.ackDelayInTurnMs);
    else if (key == "withholdAcks") ok = wantBool(next.withholdAcks);
    else if (key == "duplicateAcks") ok = wantBool(next.duplicateAcks);
    else if (key == "refuseResume") ok = wantBool(next.refuseResume);
    else if (key == "refuseTokens") ok = wantBool(next.refuseTokens);
    else if (key == "sendError") ok = wantBool(next.sendError);
    else if (key == "errorFrame") ok = wantErrorFrame(next.errorFrame);
    else if (key == "endAckDelayMs") ok = wantInt(next.endAckDelayMs);
    else if (key == "withholdEndAck") ok = wantBool(next.withholdEndAck);
    else if (key == "dropNow") ok = wantBool(next.dropNow);
    else if (key == "refuseUpgrade") ok = wantStatus(next.refuseUpgrade);
    else if (key == "refuseUpgradeReason") ok = wantReason(next.refuseUpgradeReason);
    else return "unknown setting: " + key;
    // The first bad key ends the merge with its message.
    if (!ok) return "bad value for " + key;
  }
  *this = next;
  return std::nullopt;
}

// State of one socket, shared by its signal handlers and its delayed callbacks. received counts
// the text messages it sent; dropAfter is the count that ends it, with 0 meaning never;
// closeAtDrop picks a close over an abort; dropped stops handling once that close has begun;
// closed is set on disconnect.
struct AudioStreamService::Conn {
  QPointer<QWebSocket> ws;
  std::string sessionId;
  int received = 0;
  int dropAfter = 0;
  bool closeAtDrop = false;
  bool dropped = false;
  bool closed = false;
  // Answers waiting for their turn (ackDelayInTurnMs), and whether one is
  // being waited for now.
  std::deque<OJson> answers;
  bool answering = false;
};

// Writes whole files on a thread of its own, one after another, so the event
// loop keeps serving every connection meanwhile. A file replaced again before
// its turn is written once, with the newest content. Files are written under
// a temporary name and renamed into place, without a sync: they are views of
// the journal (which a restart reads), and a killed process leaves either
// the old file or the new one.
class AudioStreamService::FileWriter {
 public:
  using Done = std::function<void(bool ok)>;
  // Content made on the writer's thread (a WAV is put together there from
  // shared pieces).
  using Make = std::function<QByteArray()>;

  // The thread starts in the constructor. thread_ is declared after the mutex, condition and
  // queue, so these exist before run first touches them.
  FileWriter() : thread_([this] { run(); }) {}
  // run returns only once the queue is empty, so the destructor waits for every queued write to
  // finish.
  ~FileWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // `done` runs on the writer's thread; callers post it on.
  void write(const QString& path, Make make, Done done) {
    {
      std::lock_guard lock(mutex_);
      // A job for the same path that has not started yet takes the newer make and collects the
      // extra callbacks, so each of them sees the outcome of that single write. A job already
      // running is no longer in the queue, so the file is queued again.
      auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.path == path; });
      if (it != jobs_.end()) {
        it->make = std::move(make);
        if (done) it->done.push_back(std::move(done));
      } else {
        Job job{path, std::move(make), {}};
        if (done) job.done.push_back(std::move(done));
        jobs_.push_back(std::move(job));
      }
    }
    cv_.notify_all();
  }

 private:
  struct Job {
    QString path;
    Make make;
    std::vector<Done> done;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Reached with an empty queue only when stopping_ is set.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The content is made and written outside the lock, so callers can queue new jobs meanwhile.
      const bool ok = writeFile(job.path, job.make());
      for (auto& done : job.done) done(ok);
    }
  }

  static bool writeFile(const QString& path, const QByteArray& bytes) {
    // The temporary file sits next to the target, so the rename stays on one filesystem and
    // replaces the old file in one step.
    const QString temporary = path + QStringLiteral(".part");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // A short write counts as a failure, and the partial file is removed.
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
      QFile::remove(temporary);
      return false;
    }
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
      QFile::remove(temporary);
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

AudioStreamService::AudioStreamService(QString dataDir, QObject* parent)
    : QObject(parent), dataDir_(std::move(dataDir)), writer_(std::make_unique<FileWriter>()) {}

AudioStreamService::~AudioStreamService() = default;

void AudioStreamService::addOptions(QCommandLineParser& parser) {
  parser.addOption({"ws-drop-after", "Live websocket: abort the first connection after it received N messages.", "N"});
  parser.addOption({"ws-withhold-acks", "Live websocket: acknowledge no audio."});
  parser.addOption({"ws-duplicate-acks", "Live websocket: send every acknowledgement twice."});
  parser.addOption({"ws-ack-delay-ms", "Live websocket: delay every acknowledgement by MS.", "MS"});
  parser.addOption({"ws-ack-delay-in-turn-ms",
                    "Live websocket: answer each message MS after the previous answer of its connection "
                    "(a service that falls behind).",
                    "MS"});
  parser.addOption({"ws-refuse-resume", "Live websocket: answer session resumes with \"error\"."});
  parser.addOption({"ws-refuse-tokens", "Live websocket: refuse every socket's token as invalid or expired."});
  parser.addOption({"ws-send-error", "Live websocket: send one \"error\" message to the first session."});
  parser.addOption({"ws-error-frame",
                    "Live websocket: the text frame of that \"error\" message, sent as it stands (at most 64 KiB).",
                    "TEXT"});
  parser.addOption({"ws-refuse-upgrade",
                    "Live websocket: answer every upgrade with HTTP STATUS (400-599) instead of switching protocols.",
                    "STATUS"});
  parser.addOption({"ws-refuse-upgrade-reason",
                    "Live websocket: the reason phrase of that refusal (printable ASCII, at most 64 KiB); each \"#\" "
                    "becomes the refusal's number, so the reason differs at every attempt.",
                    "TEXT"});
}

// Numeric options refuse non-numbers and negatives. Each flag is set by its presence, so a flag
// left off turns its setting off. The error frame and the upgrade refusal go through merge, so the
// command line and the HTTP route share the same checks.
bool AudioStreamService::applyOptions(const QCommandLineParser& parser, QString* error) {
  auto number = [&](const char* name, int& field) {
    if (!parser.isSet(name)) return true;
    bool ok = false;
    const int v = parser.value(name).toInt(&ok);
    if (!ok || v < 0) {
      if (error) *error = QString("--%1 needs a whole number >= 0").arg(name);
      return false;
    }
    field = v;
    return true;
  };
  if (!number("ws-drop-after", faults.dropAfterMessages) || !number("ws-ack-delay-ms", faults.ackDelayMs) ||
      !number("ws-ack-delay-in-turn-ms", faults.ackDelayInTurnMs))
    return false;
  faults.withholdAcks = parser.isSet("ws-withhold-acks");
  faults.duplicateAcks = parser.isSet("ws-duplicate-acks");
  faults.refuseResume = parser.isSet("ws-refuse-resume");
  faults.refuseTokens = parser.isSet("ws-refuse-tokens");
  faults.sendError = parser.isSet("ws-send-error");
  if (parser.isSet("ws-error-frame")) {
    if (auto err = faults.merge(nlohmann::json{{"errorFrame", parser.value("ws-error-frame").toStdString()}})) {
      if (error) *error = QString::fromStdString("--ws-error-frame: " + *err);
      return false;
    }
  }
  if (parser.isSet("ws-refuse-upgrade") || parser.isSet("ws-refuse-upgrade-reason")) {
    nlohmann::json refusal = nlohmann::json::object();
    if (parser.isSet("ws-refuse-upgrade")) {
      bool ok = false;
      // A non-numeric status becomes -1, which merge then refuses with its usual message.
      refusal["refuseUpgrade"] = parser.value("ws-refuse-upgrade").toInt(&ok);
      if (!ok) refusal["refuseUpgrade"] = -1;
    }
    if (parser.isSet("ws-refuse-upgrade-reason"))
      refusal["refuseUpgradeReason"] = parser.value("ws-refuse-upgrade-reason").toStdString();
    if (auto err = faults.merge(refusal)) {
      if (error) *error = QString::fromStdString("--ws-refuse-upgrade: " + *err);
      return false;
    }
  }
  return true;
}

// server_ is kept for taking the pending websocket connections later.
void AudioStreamService::attach(QAbstractHttpServer* server) {
  server_ = server;
  connect(server, &QAbstractHttpServer::newWebSocketConnection, this, &AudioStreamService::onNewConnection);
}

void AudioStreamService::registerRoutes(QHttpServer* server) {
  // Qt HttpServer 6.4 upgrades a websocket request only when a route took
  // it; this one leaves the answer to the websocket handshake.
  server->route(kPath, [this](const QHttpServerRequest&, QHttpServerResponder&& responder) {
    // The route writes no answer of its own. With a refusal set, the refusal goes straight to the
    // socket.
    if (faults.refuseUpgrade > 0) refuseUpgrade(responder.socket());
  });
  server->route("/dev/audio-stream/faults", [this](const QHttpServerRequest& req) {
    if (req.method() == QHttpServerRequest::Method::Post) {
      // Parsed without exceptions; a malformed body becomes a discarded value, which merge refuses
      // as not an object.
      auto body = nlohmann::json::parse(req.body().toStdString(), nullptr, false);
      if (auto err = faults.merge(body))
        return QHttpServerResponse("application/json", jsonBytes(OJson{{"error", *err}}),
                                   QHttpServerResponse::StatusCode::BadRequest);
      // dropNow is an action rather than a setting, so it is reset as soon as it has been carried
      // out.
      if (faults.dropNow) {
        faults.dropNow = false;
        log("dropped " + std::to_string(dropAllConnections()) + " live sockets on request");
      }
      log("faults now " + faults.toJson().dump());
    }
    // A GET and a successful POST both return the current settings.
    return QHttpServerResponse("application/json", jsonBytes(faults.toJson()));
  });
  server->route("/dev/audio-stream/sessions/<arg>", [this](const QString& id) {
    const auto* s = session(id.toStdString());
    if (!s)
      return QHttpServerResponse("application/json", jsonBytes(OJson{{"error", "unknown session"}}),
                                 QHttpServerResponse::StatusCode::NotFound);
    // For example, 48000 bytes of mono audio count as 48000 / (2 × 1 × 24000) = 1 second.
    qint64 bytes = 0;
    for (const auto& [audioId, pcm] : s->audio) bytes += pcm.size();
    OJson j{{"id", s->id},
            {"channels", s->channels},
            {"audioIds", s->audio.size()},
            // 16-bit samples at 24 kHz, whatever their ids.
            {"audioSeconds", double(bytes) / (2.0 * s->channels * 24000.0)},
            {"connections", s->connections},
            {"senders", s->senders},
            {"paused", s->paused},
            {"cancelled", s->cancelled},
            {"ended", s->ended},
            {"ends", s->ends},
            {"wav", wavPath(s->id).toStdString()}};
    // Position counts are kept for mono sessions only, and the chunks are fed in the audio
    // container's order.
    if (s->channels == 1) {
      PositionCount count;
      for (const auto& [audioId, pcm] : s->audio) count.add(pcm);
      j["positionCoded"] = OJson{{"samplesReceived", count.samples()},
                                 {"distinctPositions", count.distinct()},
                                 {"repeatedSamples", count.repeated()},
                                 {"missingSamples", count.missingBelowLast()},
                                 {"lastPosition", count.lastPosition()},
                                 {"uncodedSamples", count.uncoded()}};
    }
    return QHttpServerResponse("application/json", jsonBytes(j));
  });
}

const AudioStreamSession* AudioStreamService::session(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

QString AudioStreamService::wavPath(const std::string& sessionId) const {
  return dataDir_ + "/audio_stream/" + QString::fromStdString(sessionId) + ".wav";
}

// The stamp is the digits after the last underscore, and from_chars has to consume all of them:
// "abc_1700" gives 1700, while "abc_", "abc_12x" and "abc" give nullopt.
std::optional<int64_t> AudioStreamService::stampOf(const std::string& id) {
  const auto sep = id.rfind('_');
  if (sep == std::string::npos || sep + 1 >= id.size()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(id.data() + sep + 1, id.data() + id.size(), v);
  if (ec != std::errc() || ptr != id.data() + id.size()) return std::nullopt;
  return v;
}

// Allows 1 to 64 ASCII letters, digits and '-', so an id used in a file name holds no separator or
// dot.
bool AudioStreamService::isSafeSessionId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The first id of a process starts with "00000001" and ends with 16 random hex digits, 24
// characters in all; the counter makes ids in one process differ even if the random parts were to
// repeat.
std::string AudioStreamService::newSessionId() {
  // 24 lowercase hex digits, as the real service hands out.
  char buf[32];
  const quint64 hi = QRandomGenerator::global()->generate64();
  std::snprintf(buf, sizeof buf, "%08x%016llx", static_cast<unsigned>(++idCounter_ & 0xffffffffu),
                static_cast<unsigned long long>(hi));
  return std::string(buf, 24);
}

// Aborts every live socket that is still tracked and clears the list, so a later call only reaches
// connections made after this one.
int AudioStreamService::dropAllConnections() {
  int dropped = 0;
  for (auto& weak : conns_)
    if (auto conn = weak.lock(); conn && !conn->closed && conn->ws) {
      conn->ws->abort();
      ++dropped;
    }
  conns_.clear();
  return dropped;
}

// Arms every open connection to close cleanly after more further messages: one that has received
// 7, given 3, closes on its 10th.
void AudioStreamService::dropOpenConnectionsAfter(int more) {
  for (auto& weak : conns_)
    if (auto conn = weak.lock(); conn && !conn->closed) {
      conn->dropAfter = conn->received + more;
      conn->closeAtDrop = true;
    }
}

// Ownership leaves the unique_ptr for Qt parenting, so the socket is deleted with the service at
// the latest.
void AudioStreamService::onNewConnection() {
  if (!server_) return;
  while (server_->hasPendingWebSocketConnections()) {
    std::unique_ptr<QWebSocket> ws = server_->nextPendingWebSocketConnection();
    if (!ws) break;
    QWebSocket* raw = ws.release();
    raw->setParent(this);
    handle(raw);
  }
}

// Sockets that are not connected are skipped without a sign.
void AudioStreamService::send(QWebSocket* ws, const OJson& message) {
  if (ws && ws->state() == QAbstractSocket::ConnectedState) ws->sendTextMessage(QString::fromUtf8(jsonBytes(message)));
}

// Each refusal gets the next number, and every "#" in the reason becomes that number: "try #" on
// the third refusal reads "try 3". The peer port is recorded so that handle recognises the socket
// when the handshake hands it over.
void AudioStreamService::refuseUpgrade(QTcpSocket* socket) {
  if (!socket) return;
  const int number = ++refusedUpgrades_;
  std::string reason;
  for (char c : faults.refuseUpgradeReason) {
    if (c == '#') reason += std::to_string(number);
    else reason += c;
  }
  log("refused upgrade " + std::to_string(number) + " with status " + std::to_string(faults.refuseUpgrade) + " (" +
      std::to_string(reason.size()) + " bytes of reason)");
  // Written ahead of whatever the websocket handshake answers after it: the
  // client reads this status line first and fails its upgrade on it.
  socket->write(QByteArray::fromStdString("HTTP/1.1 " + std::to_string(faults.refuseUpgrade) + " " + reason +
                                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  socket->flush();
  refusedPeers_.insert(socket->peerPort());
}

void AudioStreamService::handle(QWebSocket* ws) {
  // The refused socket is recognised by its peer port alone; erase also forgets the port, so each
  // refusal is matched once.
  if (refusedPeers_.erase(ws->peerPort())) {
    connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    // On the next turn, after the websocket server's own queued read of the
    // socket, which otherwise warns of a closed device at every refusal.
    QTimer::singleShot(0, ws, [ws] { ws->abort(); });
    return;
  }
  const QUrl url = ws->requestUrl();
  // The error message is queued first and the close follows on the next event-loop turn, with the
  // policy-violated code and the same text.
  auto refuse = [&](const std::string& why) {
    log("refused connection: " + why);
    send(ws, OJson{{"type", "error"}, {"message", why}});
    connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
    QTimer::singleShot(0, ws, [ws, why = QString::fromStdString(why)] { ws->close(QWebSocketProtocol::CloseCodePolicyViolated, why); });
  };
  if (url.path() != kPath) return refuse("unknown path");

  const QUrlQuery query(url);
  std::map<std::string, std::string> items;
  // The token is left out of the recorded query items.
  for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded))
    if (k != "token") items[k.toStdString()] = v.toStdString();
  // Every connection that reached this point is recorded, including those refused below.
  connectQueries_.push_back(items);

  const QString token = query.queryItemValue("token", QUrl::FullyDecoded);
  if (token.isEmpty()) return refuse("missing token");
  // A token store refuses tokens it does not know; without a store, any non-empty token passes.
  if (faults.refuseTokens || (tokens_ && !tokens_->userOf(token.toStdString())))
    return refuse("invalid or expired token");
  std::string sid = query.queryItemValue("session_id", QUrl::FullyDecoded).toStdString();
  const bool create = query.queryItemValue("type") == "create";
  // Any channels value other than "2" means mono.
  const int channels = query.queryItemValue("channels") == "2" ? 2 : 1;
  if (!sid.empty() && !isSafeSessionId(sid)) return refuse("malformed session_id");

  std::string reply;
  // An empty id gets a newly made one. type=create with an id already known reuses that session
  // without journaling a second create, and still answers session_created.
  if (sid.empty() || create) {
    if (sid.empty()) sid = newSessionId();
    auto [it, inserted] = sessions_.try_emplace(sid);
    if (inserted) {
      const OJson record{{"t", "create"}, {"id", sid}, {"channels", channels}};
      journal(sid, record);
      apply(it->second, record);
    }
    reply = "session_created";
  } else {
    if (faults.refuseResume) return refuse("resume refused");
    // A resume needs a known session; refuseResume is checked first.
    if (!sessions_.count(sid)) return refuse("unknown session");
    reply = "session_resumed";
  }
  // Both branches above make sure the session exists, so operator[] finds it rather than adding
  // one.
  AudioStreamSession& s = sessions_[sid];
  OJson connected{{"t", "connect"}};
  if (tokens_)
    if (auto user = tokens_->userOf(token.toStdString())) connected["user"] = *user;
  journal(sid, connected);
  apply(s, connected);

  auto conn = std::make_shared<Conn>();
  conn->ws = ws;
  conn->sessionId = sid;
  // dropAfterMessages applies to the next connection only and then resets, overriding
  // dropEveryMessages for it; later connections get dropEveryMessages.
  if (faults.dropEveryMessages > 0) conn->dropAfter = faults.dropEveryMessages;
  if (faults.dropAfterMessages > 0) {
    conn->dropAfter = faults.dropAfterMessages;
    faults.dropAfterMessages = 0;
  }
  // The handlers hold conn, which keeps it alive for as long as the socket's connections last.
  connect(ws, &QWebSocket::textMessageReceived, this, [this, conn](const QString& text) { onText(conn, text); });
  connect(ws, &QWebSocket::disconnected, this, [this, conn] { onClosed(conn); });
  // conns_ holds weak pointers, and the expired ones are pruned at each new connection.
  std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  conns_.push_back(conn);

  log(reply + " " + sid + " (connection " + std::to_string(s.connections) + ")");
  send(ws, OJson{{"type", reply}, {"session_id", sid}});
  // The injected error is one-shot: it goes to the next session that connects and is then switched
  // off.
  if (faults.sendError) {
    faults.sendError = false;
    if (faults.errorFrame.empty()) send(ws, OJson{{"type", "error"}, {"message", "injected error"}});
    else if (ws->state() == QAbstractSocket::ConnectedState) ws->sendTextMessage(QString::fromStdString(faults.errorFrame));
  }
}

// A later_ hook, when set, replaces the timer. QTimer::singleShot with this as context does not
// run fn once the service is destroyed.
void AudioStreamService::later(int ms, std::function<void()> fn) {
  if (later_) {
    later_(ms, std::move(fn));
    return;
  }
  QTimer::singleShot(ms, this, std::move(fn));
}

// A message is sent at once only when the in-turn delay is off and nothing is waiting; otherwise
// it joins the queue behind the earlier answers.
void AudioStreamService::answer(const std::shared_ptr<Conn>& conn, OJson message) {
  // Answers still waiting keep their order when the setting is turned off.
  if (faults.ackDelayInTurnMs <= 0 && !conn->answering) {
    send(conn->ws, message);
    return;
  }
  conn->answers.push_back(std::move(message));
  if (!conn->answering) answerNextInTurn(conn);
}

// Sends one queued answer per delay and arms itself again until the queue is empty: with a delay
// of 100 ms, three answers queued together go out at about 100, 200 and 300 ms. A closed
// connection discards whatever is still waiting.
void AudioStreamService::answerNextInTurn(const std::shared_ptr<Conn>& conn) {
  if (conn->answers.empty() || conn->closed) {
    conn->answering = false;
    conn->answers.clear();
    return;
  }
  conn->answering = true;
  QPointer<AudioStreamService> self(this);
  // The delay is read when each step is armed, so changing the setting affects the next answer.
  later(std::max(faults.ackDelayInTurnMs, 0), [self, conn] {
    if (!self) return;
    if (!conn->answers.empty() && !conn->closed) {
      self->send(conn->ws, conn->answers.front());
      conn->answers.pop_front();
    }
    self->answerNextInTurn(conn);
  });
}

// Both copies of a duplicated acknowledgement pass through answer, so they keep the in-turn order.
// ackDelayMs applies before a message enters that queue.
void AudioStreamService::ack(const std::shared_ptr<Conn>& conn, const std::string& id) {
  if (faults.withholdAcks) return;
  const OJson message{{"type", "chunk_received"}, {"chunk_ids", OJson::array({id})}};
  const int copies = faults.duplicateAcks ? 2 : 1;
  QPointer<AudioStreamService> self(this);
  auto deliver = [self, conn, message, copies] {
    if (!self) return;
    for (int i = 0; i < copies; ++i) self->answer(conn, message);
  };
  if (faults.ackDelayMs > 0)
    later(faults.ackDelayMs, deliver);
  else
    deliver();
}

void AudioStreamService::onText(const std::shared_ptr<Conn>& conn, const QString& text) {
  // Once the connection is closed or dropped, messages are neither counted nor handled.
  if (conn->closed || conn->dropped) return;
  ++conn->received;
  // The message that reaches the count is not handled: with dropAfter at 3, messages 1 and 2 are
  // handled and the third ends the connection.
  if (conn->dropAfter > 0 && conn->received >= conn->dropAfter) {
    log("dropping connection of " + conn->sessionId + " after " + std::to_string(conn->received) + " messages");
    // A close sends a close frame, whereas an abort cuts the socket with none.
    if (conn->closeAtDrop) {
      conn->dropped = true;  // nothing more is handled on it
      conn->ws->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("dropped"));
    } else {
      conn->ws->abort();
    }
    return;
  }
  auto message = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
    log("ignored a message that is not a typed JSON object");
    return;
  }
  const std::string type = message["type"];
  // Emitted for every typed message, before the session is looked up.
  emit clientMessage(QString::fromStdString(type));
  auto it = sessions_.find(conn->sessionId);
  if (it == sessions_.end()) return;
  AudioStreamSession& s = it->second;

  if (type == "data") {
    const std::string id = message.value("chunk_id", std::string());
    const std::string data = message.value("data", std::string());
    if (id.empty()) return;
    // With AbortOnBase64DecodingErrors, bad input gives an empty optional, so such a chunk is
    // neither kept nor acknowledged.
    auto pcm = QByteArray::fromBase64Encoding(QByteArray::fromStdString(data), QByteArray::AbortOnBase64DecodingErrors);
    if (!pcm) {
      log("audio " + id + " is not base64; not acknowledged");
      return;
    }
    // A repeated id is acknowledged again but is not journaled or stored a second time.
    const bool fresh = !s.audio.count(id);
    const int piecesBefore = s.transcriptPieces;
    if (fresh) {
      // Kept before it is acknowledged: a client forgets what was acknowledged.
      journal(s.id, OJson{{"t", "data"}, {"chunk_id", id}, {"data", data}});
      addAudio(s, id, *pcm);
    }
    ack(conn, id);
    // A transcript piece goes out only when this chunk pushed the count of distinct ids to a
    // multiple of 20.
    if (s.transcriptPieces != piecesBefore) {
      send(conn->ws, OJson{{"type", "transcript_chunk"},
                           {"utterance_id", "u" + std::to_string(s.transcriptPieces)},
                           {"speaker", "Speaker 1"},
                           {"is_final", true},
                           {"final", true},
                           {"text", "[" + std::to_string(s.audio.size()) + " audio pieces received]"}});
    }
  } else if (type == "pause" || type == "cancel" || type == "speaker_activity" || type == "end") {
    // The whole client message is parsed again and kept, so a restore sees the same fields.
    const OJson record{{"t", type}, {"message", OJson::parse(text.toStdString(), nullptr, false)}};
    journal(s.id, record);
    apply(s, record);
    if (type == "cancel") {
      send(conn->ws, OJson{{"type", "session_cancelled"}});
    } else if (type == "end") {
      // Answered once the session's files hold it: a client (or a test)
      // that has the answer finds them written.
      QPointer<AudioStreamService> self(this);
      const std::string sid = s.id;
      // The answer waits until both the WAV and the end file are written.
      writeEndFiles(s, text.toUtf8(), [self, conn, sid] {
        if (!self) return;
        emit self->sessionEnded(QString::fromStdString(sid));
        // The end settings are read when the files are done, not when the end message arrived.
        if (self->faults.withholdEndAck) {
          log("END of " + sid + " not answered (withheld)");
        } else if (self->faults.endAckDelayMs > 0) {
          self->later(self->faults.endAckDelayMs, [self, conn] {
            if (self) self->answer(conn, OJson{{"type", "session_ended"}});
          });
        } else {
          self->answer(conn, OJson{{"type", "session_ended"}});
        }
      });
    }
  } else {
    log("unknown client message type " + type);
  }
}

// Runs once per connection; whatever audio has arrived is written to the WAV.
void AudioStreamService::onClosed(const std::shared_ptr<Conn>& conn) {
  if (conn->closed) return;
  conn->closed = true;
  if (auto it = sessions_.find(conn->sessionId); it != sessions_.end() && !it->second.audio.empty())
    writeWav(it->second);  // what arrived so far stays checkable
  if (conn->ws) conn->ws->deleteLater();
}

// Applies one journal record to a session, both live and on restore, so both build the same state.
// A malformed or unknown record gives false, which restore counts as skipped.
bool AudioStreamService::apply(AudioStreamSession& s, const OJson& record) {
  if (!record.is_object() || !record.contains("t") || !record["t"].is_string()) return false;
  const std::string t = record["t"];
  const OJson message = record.value("message", OJson());
  if (t == "create") {
    if (!record.contains("id") || !record["id"].is_string()) return false;
    s.id = record["id"];
    // Any channels value other than 2 means mono.
    s.channels = record.value("channels", 1) == 2 ? 2 : 1;
  } else if (t == "connect") {
    ++s.connections;
    // Senders are kept once each, in the order they first connected.
    if (auto user = record.find("user"); user != record.end() && user->is_string() &&
        std::find(s.senders.begin(), s.senders.end(), user->get<std::string>()) == s.senders.end())
      s.senders.push_back(user->get<std::string>());
  } else if (t == "data") {
    if (!record.contains("chunk_id") || !record["chunk_id"].is_string() || !record.contains("data") ||
        !record["data"].is_string())
      return false;
    auto pcm = QByteArray::fromBase64Encoding(QByteArray::fromStdString(record["data"].get<std::string>()),
                                              QByteArray::AbortOnBase64DecodingErrors);
    if (!pcm) return false;
    // Restored audio goes through addAudio as well, so transcriptPieces is rebuilt to the same
    // count.
    addAudio(s, record["chunk_id"], *pcm);
  } else if (t == "pause") {
    s.paused = true;
  } else if (t == "cancel") {
    s.cancelled = true;
  } else if (t == "speaker_activity") {
    s.speakerActivity.push_back(message);
  } else if (t == "end") {
    // ended stays set after the first end, ends counts every end including repeats, and endMessage
    // holds the latest.
    s.ended = true;
    ++s.ends;
    s.endMessage = message;
  } else {
    return false;
  }
  return true;
}

QString AudioStreamService::journalPath(const std::string& sessionId) const {
  return dataDir_ + "/audio_stream/" + QString::fromStdString(sessionId) + ".journal";
}

void AudioStreamService::journal(const std::string& sessionId, const OJson& record) {
  // On an unusable id or folder the record is only logged and lost; the caller applies it in
  // memory all the same.
  if (!isSafeSessionId(sessionId) || !QDir().mkpath(dataDir_ + "/audio_stream")) {
    log("cannot keep session " + sessionId + " in the data folder");
    return;
  }
  // No fsync: what a killed process wrote is the kernel's and stays; only a
  // machine that goes down loses the last records.
  const QByteArray line = jsonBytes(record) + '\n';
  const QByteArray path = QFile::encodeName(journalPath(sessionId));
  // O_APPEND puts each write at the current end of the file, and mode 0600 leaves the journal
  // readable by its owner only.
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    log("cannot open " + path.toStdString() + ": " + std::strerror(errno));
    return;
  }
  qsizetype done = 0;
  // Partial writes continue from where they stopped and EINTR is retried. Any other failure leaves
  // the line incomplete, which a restore later cuts off as torn.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.constData() + done, static_cast<size_t>(line.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log("cannot write " + path.toStdString() + ": " + std::strerror(errno));
      break;
    }
    done += n;
  }
  ::close(fd);
}

// Tries every *.journal file in the folder and returns how many sessions were restored.
int AudioStreamService::restoreSessions() {
  int restored = 0;
  QDirIterator it(dataDir_ + "/audio_stream", {QStringLiteral("*.journal")}, QDir::Files);
  while (it.hasNext())
    if (restoreSession(it.next())) ++restored;
  if (restored > 0) log("restored " + std::to_string(restored) + " sessions from " + dataDir_.toStdString());
  return restored;
}

bool AudioStreamService::restoreSession(const QString& path) {
  // completeBaseName strips only the last suffix, so "abc.journal" gives "abc", and any name
  // holding another dot fails the id check.
  const std::string name = QFileInfo(path).completeBaseName().toStdString();
  const std::string shown = path.toStdString();
  if (!isSafeSessionId(name)) {
    log("warning: " + shown + " is not a session journal; left out");
    return false;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    log("warning: cannot read " + shown + " (" + file.errorString().toStdString() + "); session left out");
    return false;
  }
  const QByteArray bytes = file.readAll();
  file.close();
  // Whole records end with a newline; anything after the last one was being
  // written when the process died. It is cut off so the next record starts
  // on a line of its own.
  const qsizetype whole = bytes.lastIndexOf('\n') + 1;
  if (whole < bytes.size()) {
    log("dropped a torn last record (" + std::to_string(bytes.size() - whole) + " bytes) of " + shown);
    if (!QFile::resize(path, whole)) log("warning: cannot cut the torn record off " + shown);
  }

  AudioStreamSession s;
  int line = 0, skipped = 0;
  // Empty lines are skipped and do not count as records.
  for (const QByteArray& text : bytes.left(whole).split('\n')) {
    if (text.isEmpty()) continue;
    ++line;
    const OJson record = OJson::parse(text.toStdString(), nullptr, false);
    // The first record has to create this very session, with the id that the file name gives.
    if (line == 1 && (!record.is_object() || record.value("t", "") != "create" || record.value("id", "") != name)) {
      log("warning: " + shown + " does not start with its session; left out");
      return false;
    }
    // A bad record after the first is skipped, not fatal.
    if (!apply(s, record)) ++skipped;
  }
  if (line == 0) {
    log("warning: " + shown + " holds no record; left out");
    return false;
  }
  if (skipped > 0) log("warning: skipped " + std::to_string(skipped) + " unreadable records of " + shown);
  // Replaces any session with the same id already held in memory.
  sessions_[name] = std::move(s);
  return true;
}

// The WAV is built from the session's chunks at the moment of the call. written, when given, is
// posted back to the service's thread and dropped if the service is gone by then.
void AudioStreamService::writeWav(const AudioStreamSession& s, std::function<void(bool ok)> written) {
  auto post = [self = QPointer<AudioStreamService>(this), written = std::move(written)](bool ok) {
    if (!written) return;
    QMetaObject::invokeMethod(
        self.data(), [self, written, ok] {
          if (self) written(ok);
        },
        Qt::QueuedConnection);
  };
  if (!isSafeSessionId(s.id) || !QDir().mkpath(dataDir_ + "/audio_stream")) {
    log("could not write " + wavPath(s.id).toStdString());
    post(false);
    return;
  }
  std::vector<std::pair<const std::string*, const QByteArray*>> parts;
  for (const auto& [id, pcm] : s.audio) parts.emplace_back(&id, &pcm);
  // The sort is stable, so chunks with equal stamps, or with none, keep the container's order.
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
    const auto sa = stampOf(*a.first), sb = stampOf(*b.first);
    if (sa && sb) return *sa < *sb;
    return sa.has_value() && !sb.has_value();  // ids without a stamp go last
  });
  // Shared copies (no bytes copied here): the writer puts them together.
  std::vector<QByteArray> pieces;
  pieces.reserve(parts.size());
  for (const auto& p : parts) pieces.push_back(*p.second);
  const quint16 channels = static_cast<quint16>(s.channels);

  // Builds a 44-byte PCM header for 16-bit samples at 24 kHz. For mono, blockAlign is 2 and the
  // byte rate 48000; for stereo, 4 and 96000.
  auto make = [pieces = std::move(pieces), channels] {
    qsizetype size = 0;
    for (const auto& piece : pieces) size += piece.size();
    const quint32 rate = 24000;
    const quint16 blockAlign = channels * 2;
    QByteArray out;
    out.reserve(44 + size);
    auto u32 = [&out](quint32 v) {
      char b[4];
      qToLittleEndian(v, b);
      out.append(b, 4);
    };
    auto u16 = [&out](quint16 v) {
      char b[2];
      qToLittleEndian(v, b);
      out.append(b, 2);
    };
    out.append("RIFF");
    // The RIFF size counts everything after its own field: the 36 remaining header bytes plus the
    // data.
    u32(36 + static_cast<quint32>(size));
    out.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * blockAlign);
    u16(blockAlign);
    u16(16);
    out.append("data");
    u32(static_cast<quint32>(size));
    for (const auto& piece : pieces) out.append(piece);
    return out;
  };
  const std::string shown = wavPath(s.id).toStdString();
  writer_->write(wavPath(s.id), std::move(make), [post, shown](bool ok) {
    if (!ok) log("could not write " + shown);
    post(ok);
  });
}

// A round writes the WAV and the end file and counts 2 pending writes; the callbacks waiting on it
// run once pending is back at zero. An END repeated with the same audio count and end text joins a
// round still pending, or is answered at once.
void AudioStreamService::writeEndFiles(AudioStreamSession& s, const QByteArray& endText, std::function<void()> done) {
  EndFiles& files = endFiles_[s.id];
  if (files.written && files.audioIds == s.audio.size() && files.endText == endText) {
    // A repeated END, nothing new since: what was written stands.
    if (files.pending > 0) files.waiting.push_back(std::move(done));
    else done();
    return;
  }
  files.written = true;
  files.audioIds = s.audio.size();
  files.endText = endText;
  files.waiting.push_back(std::move(done));
  // If a new round starts before the previous one has finished, pending counts both, and every
  // waiter runs after all four writes.
  files.pending += 2;
  const std::string sid = s.id;
  auto finished = [this, sid](bool) {
    EndFiles& f = endFiles_[sid];
    if (--f.pending > 0) return;
    auto waiting = std::move(f.waiting);
    f.waiting.clear();
    for (auto& w : waiting) w();
  };
  writeWav(s, finished);
  const QString endPath = dataDir_ + "/audio_stream/" + QString::fromStdString(s.id) + ".end.json";
  // The end file holds the client's end message exactly as it was received.
  writer_->write(endPath, [endText] { return endText; },
                 [self = QPointer<AudioStreamService>(this), finished](bool ok) {
                   QMetaObject::invokeMethod(
                       self.data(), [self, finished, ok] {
                         if (self) finished(ok);
                       },
                       Qt::QueuedConnection);
                 });
}

void registerAudioStreamRoutes(QHttpServer& server, AudioStreamService& service) {
  service.attach(&server);
  service.registerRoutes(&server);
}

}  // namespace norvo::dev
