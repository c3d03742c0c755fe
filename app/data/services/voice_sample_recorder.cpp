/*
 * Records voice-sample takes through Qt Multimedia and keeps the private folder they are written
 * to. create gives the Qt recorder unless a test factory was installed. start waits on a Completer
 * that a nonzero duration, a stop, a recorder error or a timer settles, and stop waits for the
 * stopped state before returning the written file only when it is not empty. VoiceSampleTakes
 * creates each take file exclusively and adds it to a process-wide held set, which the stale sweep
 * in folder consults and remove releases.
 */
#include "data/services/voice_sample_recorder.h"

#include <QAudioInput>
#include <QDir>
#include <QFileInfo>
#include <QMediaCaptureSession>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "support/clock.h"
#include "support/completer.h"
#include "support/logging.h"

namespace norvo {

namespace {

// Takes made in this process and not yet removed: the ones a running screen
// may still record into or upload.
QSet<QString>& heldTakes() {
  // A function-local static, so there is one set for the whole process, built on first use.
  static QSet<QString> held;
  return held;
}

// Takes nobody will upload any more: not held here, or held for longer than
// any screen runs. Links and other entries are removed without being
// followed.
void clearStaleTakes(const QString& dir) {
  const QDateTime now = appClock().nowUtc();
  const auto entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  int cleared = 0;
  for (const QFileInfo& entry : entries) {
    const QString path = entry.absoluteFilePath();
    struct stat st {};
    // lstat judges a link by its own time and not its target's. An entry that vanished after
    // listing is skipped.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
    // st_mtime is in seconds, so it is scaled to ms. For example, a file modified 90000 s ago
    // gives 90,000,000 ms, which is above kStaleAfterMs (86,400,000), so it is removed even if
    // held.
    const int64_t ageMs = now.toMSecsSinceEpoch() - static_cast<int64_t>(st.st_mtime) * 1000;
    // Only a take that is both held and at most a day old survives. Unheld files and held files
    // older than a day fall through to unlink.
    if (heldTakes().contains(path) && ageMs <= VoiceSampleTakes::kStaleAfterMs) continue;
    if (::unlink(QFile::encodeName(path).constData()) == 0) {
      // Dropped from the held set only once the file is really gone.
      heldTakes().remove(path);
      ++cleared;
    } else {
      logLine("[VoiceSample] could not clear a stale take: " + std::string(std::strerror(errno)));
    }
  }
  if (cleared > 0) logLine("[VoiceSample] cleared " + std::to_string(cleared) + " stale take(s)");
}

VoiceSampleRecorder::Factory& factory() {
  // Empty until setFactory is called; an empty std::function tests false, so create falls back to
  // the Qt recorder.
  static VoiceSampleRecorder::Factory f;
  return f;
}

}  // namespace

std::unique_ptr<VoiceSampleRecorder> VoiceSampleRecorder::create() {
  if (factory()) return factory()();
  return std::make_unique<QtVoiceSampleRecorder>();
}

void VoiceSampleRecorder::setFactory(Factory f) { factory() = std::move(f); }

// -- QtVoiceSampleRecorder

struct QtVoiceSampleRecorder::Parts {
  QMediaCaptureSession session;
  QAudioInput input;
  QMediaRecorder recorder;
  QString path;
};

// Parts is shared so that each coroutine can copy the pointer and keep the session and recorder
// alive across its awaits.
QtVoiceSampleRecorder::QtVoiceSampleRecorder() : parts_(std::make_shared<Parts>()) {
  parts_->session.setAudioInput(&parts_->input);
  parts_->session.setRecorder(&parts_->recorder);
  // The format is fixed here for every take: AAC in an MPEG-4 container, 128 kbit/s constant bit
  // rate, 44.1 kHz, two channels.
  QMediaFormat format(QMediaFormat::Mpeg4Audio);
  format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
  QMediaRecorder& r = parts_->recorder;
  r.setMediaFormat(format);
  r.setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
  r.setAudioBitRate(128000);
  r.setAudioSampleRate(44100);
  r.setAudioChannelCount(2);
}

QtVoiceSampleRecorder::~QtVoiceSampleRecorder() {
  // Releasing the recorder mid-take: the unfinished take is not kept.
  if (parts_->recorder.recorderState() != QMediaRecorder::StoppedState) {
    parts_->recorder.stop();
    // The path is cleared by stop, so a take that was already handed back is never removed here.
    if (!parts_->path.isEmpty()) VoiceSampleTakes::remove(parts_->path);
  }
}

QCoro::Task<> QtVoiceSampleRecorder::start(QString path) {
  auto parts = parts_;
  QMediaRecorder& r = parts->recorder;
  // Only one take at a time: starting while recording or stopping throws, before the path is
  // changed.
  if (r.recorderState() != QMediaRecorder::StoppedState) throw std::runtime_error("a take is already recording");
  parts->path = path;
  r.setOutputLocation(QUrl::fromLocalFile(path));
  // Started once the first audio has been written, so the take's length
  // counts from there.
  Completer<QString> started;  // empty: recording; else the error
  // All three handlers are connected before record() runs, so no signal it emits is missed.
  auto onDuration = QObject::connect(&r, &QMediaRecorder::durationChanged, [started](qint64 ms) mutable {
    if (ms > 0) started.complete(QString());
  });
  auto onState = QObject::connect(&r, &QMediaRecorder::recorderStateChanged, [started](QMediaRecorder::RecorderState s) mutable {
    // Stopped before it ever recorded (released mid-start).
    if (s == QMediaRecorder::StoppedState) started.complete(QStringLiteral("the take was stopped"));
  });
  auto onError = QObject::connect(&r, &QMediaRecorder::errorOccurred, [started](QMediaRecorder::Error, const QString& text) mutable {
    started.complete(text.isEmpty() ? QStringLiteral("recorder error") : text);
  });
  // A microphone that never delivers (a source held suspended, a device
  // that gives no buffer) fails the take instead of leaving it waiting for
  // ever. Real time: it is the device that is waited for.
  QTimer noAudio;
  noAudio.setSingleShot(true);
  QObject::connect(&noAudio, &QTimer::timeout,
                   [started]() mutable { started.complete(QStringLiteral("no audio from the microphone")); });
  r.record();
  // An error that record() sets at once settles the wait without waiting for a signal.
  if (r.error() != QMediaRecorder::NoError) started.complete(r.errorString());
  noAudio.start(kFirstAudioTimeoutMs);
  auto waiting = started.future();
  const QString error = co_await std::move(waiting);
  // The timer and connections are dropped once settled, so later signals from this recorder no
  // longer reach this start's completer.
  noAudio.stop();
  QObject::disconnect(onDuration);
  QObject::disconnect(onState);
  QObject::disconnect(onError);
  if (!error.isEmpty()) {
    // Whatever the recorder still writes of the failed take leaves the disk.
    if (r.recorderState() != QMediaRecorder::StoppedState) {
      // A failed take is stopped and whatever file it wrote is removed before the error is thrown.
      auto stopping = stop();
      if (auto written = co_await std::move(stopping)) VoiceSampleTakes::remove(*written);
    }
    throw std::runtime_error(error.toStdString());
  }
}

QCoro::Task<std::optional<QString>> QtVoiceSampleRecorder::stop() {
  auto parts = parts_;
  QMediaRecorder& r = parts->recorder;
  if (r.recorderState() != QMediaRecorder::StoppedState) {
    Completer<bool> stopped;
    auto onState = QObject::connect(&r, &QMediaRecorder::recorderStateChanged, [stopped](QMediaRecorder::RecorderState s) mutable {
      if (s == QMediaRecorder::StoppedState) stopped.complete(true);
    });
    auto onError = QObject::connect(&r, &QMediaRecorder::errorOccurred,
                                    [stopped](QMediaRecorder::Error, const QString&) mutable { stopped.complete(false); });
    r.stop();
    // If stop() has already reached the stopped state by the time it returns, the wait is settled
    // here instead of by a signal.
    if (r.recorderState() == QMediaRecorder::StoppedState) stopped.complete(true);
    auto waiting = stopped.future();
    co_await std::move(waiting);
    QObject::disconnect(onState);
    QObject::disconnect(onError);
  }
  // Uses the recorder's actual location when it is a local file, else the path given to start.
  // Clearing the path keeps the destructor from removing a file handed to the caller.
  QString written = r.actualLocation().isLocalFile() ? r.actualLocation().toLocalFile() : parts->path;
  parts->path.clear();
  // newTakePath creates the file empty, so a take that never received audio shows as size 0 and
  // yields nothing.
  if (written.isEmpty() || QFileInfo(written).size() == 0) co_return std::nullopt;
  co_return written;
}

// -- VoiceSampleTakes

QString VoiceSampleTakes::folder() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  if (base.isEmpty()) throw std::runtime_error("no data folder for voice samples");
  const QString dir = base + QStringLiteral("/voice_samples");
  if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create the voice sample folder");
  const QByteArray native = QFile::encodeName(dir);
  struct stat st {};
  // lstat makes a link at the folder path fail S_ISDIR. The owner must be the effective user.
  if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::runtime_error("the voice sample folder is not this user's own folder");
  // chmod runs only when the permission bits differ from 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
    throw std::runtime_error("cannot make the voice sample folder private");
  clearStaleTakes(dir);
  return dir;
}

QString VoiceSampleTakes::newTakePath() {
  const QString dir = folder();
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The random part is 64 bits printed as 16 zero-padded hex digits, so 0xabc becomes
    // "0000000000000abc".
    const QString name = QStringLiteral("audio_%1_%2.m4a")
                             .arg(appClock().nowMs())
                             .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    const QString path = dir + QLatin1Char('/') + name;
    // O_EXCL with O_NOFOLLOW fails with EEXIST when any file or link already has the name. Only
    // that case is retried, up to 8 times; other errors stop at once.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // Held, so the stale sweep spares the take for up to a day.
      heldTakes().insert(path);
      return path;
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("cannot create a voice sample file");
}

bool VoiceSampleTakes::isTakeFileName(const QString& name) {
  // A bare file name is expected; anything containing '/' is rejected.
  return name.startsWith(QLatin1String("audio_")) && name.endsWith(QLatin1String(".m4a")) && !name.contains(QLatin1Char('/'));
}

bool VoiceSampleTakes::remove(const QString& path) {
  // The take is released even when the file removal fails.
  heldTakes().remove(path);
  return QFile::remove(path);
}

}  // namespace norvo
