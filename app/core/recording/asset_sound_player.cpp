/*
 * Plays a 16-bit PCM WAV from the Qt resources once through PulseAudio. ReadWav walks the RIFF
 * chunks for the format and the samples. play() sets up a Playback, which owns a threaded
 * mainloop, a context and a stream, and starts the loop. From then on the libpulse thread drives
 * Playback's callbacks: context ready, open the stream, write while space is requested, then
 * drain. The player owns at most one Playback: a new play() or stop() destroys the old one, and
 * isPlaying() reads its atomic flag.
 */
#include "core/recording/asset_sound_player.h"

#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QFile>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "support/logging.h"

namespace norvo {

namespace {

struct Pcm {
  pa_sample_spec spec{};
  QByteArray data;
};

// The 16-bit PCM samples of a RIFF/WAVE file, or nothing.
std::optional<Pcm> ReadWav(const QByteArray& file) {
  // Needs the "RIFF" tag and the "WAVE" form type in the 12-byte header; chunks start after it.
  if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE") return std::nullopt;
  Pcm pcm;
  bool haveFormat = false;
  qsizetype at = 12;
  while (at + 8 <= file.size()) {
    const QByteArray id = file.mid(at, 4);
    const quint32 size = qFromLittleEndian<quint32>(file.constData() + at + 4);
    const qsizetype body = at + 8;
    // A chunk that claims more bytes than remain rejects the whole file.
    if (size > static_cast<quint64>(file.size() - body)) return std::nullopt;
    // Offsets 0, 2, 4 and 14 of the fmt chunk hold the format tag, channel count, sample rate and
    // bits per sample; format 1 is uncompressed PCM.
    if (id == "fmt " && size >= 16) {
      const auto format = qFromLittleEndian<quint16>(file.constData() + body);
      const auto channels = qFromLittleEndian<quint16>(file.constData() + body + 2);
      const auto rate = qFromLittleEndian<quint32>(file.constData() + body + 4);
      const auto bits = qFromLittleEndian<quint16>(file.constData() + body + 14);
      if (format != 1 || bits != 16 || channels == 0 || channels > PA_CHANNELS_MAX || rate == 0) return std::nullopt;
      pcm.spec = {PA_SAMPLE_S16LE, rate, static_cast<uint8_t>(channels)};
      haveFormat = true;
    } else if (id == "data") {
      // A data chunk that comes before any fmt chunk rejects the file.
      if (!haveFormat) return std::nullopt;
      pcm.data = file.mid(body, size);
      // Cuts a partial trailing frame: with 16-bit stereo a frame is 4 bytes, so 10 data bytes
      // keep 8.
      pcm.data.truncate(pcm.data.size() - pcm.data.size() % pa_frame_size(&pcm.spec));
      return pcm;
    }
    // Chunks are padded to even length: a 17-byte chunk is followed by the next at body + 18.
    at = body + size + (size & 1);
  }
  // Reached when the chunks run out without a data chunk after a valid format.
  return std::nullopt;
}

}  // namespace

// One play: a threaded mainloop, its connection and one playback stream.
// Everything the libpulse thread touches is reached through this object,
// which lives until the player ends it.
struct AssetSoundPlayer::Playback {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  Pcm pcm;
  // Bytes of pcm.data already handed to the stream.
  size_t written = 0;
  std::string asset;
  // Cleared on the first failure or when the drain completes; it is atomic because isPlaying()
  // reads it from the player's thread.
  std::atomic<bool> playing{true};

  ~Playback() {
    if (!loop) return;
    // Callbacks are cleared under the lock before disconnecting, so no callback can reach this
    // object while it is destroyed.
    pa_threaded_mainloop_lock(loop);
    if (stream) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    // The lock is released before the loop's thread is stopped and the loop freed.
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // The rest below runs on the libpulse thread, its lock held.
  void failed(const char* what, int error) {
    // Only the first failure is logged and clears playing; later ones return here.
    if (!playing.exchange(false)) return;
    // Logged from the application's thread, like every other line.
    std::string line = "🔈 Cannot play " + asset + ": " + what + " (" + pa_strerror(error) + ")";
    // With no application object the failure is not logged.
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [line = std::move(line)] { logLine(line); }, Qt::QueuedConnection);
  }

  static void onContext(pa_context* c, void* self) {
    auto* p = static_cast<Playback*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        // Runs on the loop thread once the server connection is ready; until then no stream
        // exists.
        p->openStream();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        p->failed("no sound server", pa_context_errno(c));
        break;
      default:
        break;
    }
  }

  void openStream() {
    // The stream uses the WAV's own sample spec, with a default channel map.
    stream = pa_stream_new(context, "sound", &pcm.spec, nullptr);
    if (!stream) return failed("no stream", pa_context_errno(context));
    pa_stream_set_state_callback(stream, &Playback::onStream, this);
    pa_stream_set_write_callback(stream, &Playback::onWritable, this);
    if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
      failed("playback refused", pa_context_errno(context));
  }

  static void onStream(pa_stream* s, void* self) {
    auto* p = static_cast<Playback*>(self);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) p->failed("stream failed", pa_context_errno(p->context));
  }

  static void onWritable(pa_stream* s, size_t bytes, void* self) {
    auto* p = static_cast<Playback*>(self);
    // Example: 10,000 bytes of data with 8,000 written and a request for 4,096 writes 2,000 and
    // then starts the drain.
    const size_t left = static_cast<size_t>(p->pcm.data.size()) - p->written;
    const size_t now = std::min(bytes, left);
    if (now > 0) {
      if (pa_stream_write(s, p->pcm.data.constData() + p->written, now, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return p->failed("write refused", pa_context_errno(p->context));
      p->written += now;
    }
    if (p->written < static_cast<size_t>(p->pcm.data.size())) return;
    // All handed over: no more requests; the drain tells when it was heard.
    pa_stream_set_write_callback(s, nullptr, nullptr);
    // The drain's callback is passed the Playback, which the destructor keeps alive until the
    // stream is disconnected.
    if (pa_operation* drain = pa_stream_drain(s, &Playback::onDrained, p)) pa_operation_unref(drain);
  }

  // Ends playing whether or not the drain succeeded.
  static void onDrained(pa_stream*, int, void* self) { static_cast<Playback*>(self)->playing = false; }
};

AssetSoundPlayer::AssetSoundPlayer() = default;
AssetSoundPlayer::~AssetSoundPlayer() = default;

QString AssetSoundPlayer::assetUrl(const std::string& asset) {
  // The same asset as a qrc URL, while hasAsset() and play() use the ":/assets/" resource path.
  return QStringLiteral("qrc:/assets/") + QString::fromStdString(asset);
}

bool AssetSoundPlayer::hasAsset(const std::string& asset) {
  return QFile::exists(QStringLiteral(":/assets/") + QString::fromStdString(asset));
}

bool AssetSoundPlayer::play(const std::string& asset) {
  // Any earlier sound is stopped first, so only one plays at a time, even if this call then fails.
  _playback.reset();
  QFile file(QStringLiteral(":/assets/") + QString::fromStdString(asset));
  if (!file.open(QIODevice::ReadOnly)) {
    logLine("🔈 No sound asset " + asset);
    return false;
  }
  std::optional<Pcm> pcm = ReadWav(file.readAll());
  if (!pcm) {
    logLine("🔈 Sound asset " + asset + " is no 16-bit PCM WAV");
    return false;
  }
  auto playback = std::make_unique<Playback>();
  playback->asset = asset;
  playback->pcm = std::move(*pcm);
  // On every failure below the unique_ptr destroys the partial Playback, and _playback stays
  // empty.
  playback->loop = pa_threaded_mainloop_new();
  if (!playback->loop) {
    logLine("🔈 Cannot play " + asset + ": no sound thread");
    return false;
  }
  // Callbacks and the connection are set up under the loop's lock.
  pa_threaded_mainloop_lock(playback->loop);
  playback->context = pa_context_new(pa_threaded_mainloop_get_api(playback->loop), "norvo");
  bool started = playback->context != nullptr;
  if (started) {
    pa_context_set_state_callback(playback->context, &Playback::onContext, playback.get());
    started = pa_context_connect(playback->context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0;
  }
  if (!started) {
    const int error = playback->context ? pa_context_errno(playback->context) : PA_ERR_INTERNAL;
    pa_threaded_mainloop_unlock(playback->loop);
    logLine("🔈 Cannot play " + asset + ": no sound server (" + pa_strerror(error) + ")");
    return false;
  }
  // The lock is held until the thread has started, so no callback runs before setup is finished.
  started = pa_threaded_mainloop_start(playback->loop) >= 0;
  pa_threaded_mainloop_unlock(playback->loop);
  if (!started) {
    logLine("🔈 Cannot play " + asset + ": no sound thread");
    return false;
  }
  _playback = std::move(playback);
  return true;
}

// Destroying the Playback disconnects the stream and stops its thread, cutting off any sound still
// queued.
void AssetSoundPlayer::stop() { _playback.reset(); }

bool AssetSoundPlayer::isPlaying() const { return _playback && _playback->playing; }

}  // namespace norvo
