#include "audio/chunk_writer.h"

#include <QDateTime>
#include <QDebug>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "toolkit/session_paths.h"
#include "platform/diagnostics.h"

namespace norvo::audio {

namespace fs = std::filesystem;

namespace {

bool MakeDirPrivate(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates every missing level of `path` below `base` (which must exist or is
// created too) with owner-only access.
bool MakePath(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (!MakeDirPrivate(partial)) return false;
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::uint8_t> ToLittleEndian(const std::int16_t* samples, std::size_t count) {
  std::vector<std::uint8_t> bytes(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return bytes;
}

// Renames without ever replacing an existing file: 0, or the errno.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails just the same when the
  // name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Chunks waiting for the disk are kept up to this many (one minute of audio);
// beyond it the oldest is dropped rather than memory grown without end.
constexpr std::size_t kMaxPendingFiles = 120;
// Names tried after a taken one before a chunk gives up.
constexpr int kNameAttempts = 1000;

}  // namespace

std::int64_t HighestChunkStamp(const std::string& folder, const std::string& sessionId) {
  std::int64_t highest = 0;
  std::error_code ec;
  const std::string prefix = sessionId + "_";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".raw")) continue;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    highest = std::max<std::int64_t>(highest, std::stoll(digits));
  }
  return highest;
}

std::int16_t MixToPcm16(float x) {
  const float y = x * 32767.0f;
  if (y > 32767.0f) return 32767;
  if (y < -32768.0f) return -32768;
  if (std::isnan(y)) return 0;
  return static_cast<std::int16_t>(y);
}

ChunkWriter::ChunkWriter(std::string sessionId, double sampleRate, ChunkEvents& events, int channels,
                         std::string documentsDir, WallClockMs clock)
    : sessionId_(std::move(sessionId)),
      sampleRate_(sampleRate),
      events_(events),
      channels_(channels == 2 ? 2 : 1),
      chunkSize_(static_cast<std::size_t>(channels_) * static_cast<std::size_t>(std::trunc(sampleRate * 0.5))),
      frameSize_(static_cast<std::size_t>(channels_) * static_cast<std::size_t>(std::trunc(sampleRate * 0.1))),
      documentsDir_(std::move(documentsDir)),
      clock_(clock ? std::move(clock) : WallClockMs([] { return QDateTime::currentMSecsSinceEpoch(); })) {
  EnsureFolder();
  fileThread_ = std::thread([this] { FileThread(); });
}

ChunkWriter::~ChunkWriter() {
  {
    std::lock_guard lock(filesMutex_);
    closing_ = true;
  }
  filesCv_.notify_all();
  fileThread_.join();
}

std::string ChunkWriter::folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

void ChunkWriter::EnsureFolder() {
  std::string docs = documentsDir_;
  // The same documents folder the app reads the chunks from.
  if (docs.empty()) docs = session_paths::documentsDir().toStdString();
  if (docs.empty()) return;  // no documents folder: the folder stays as it was
  const std::string path = docs + "/audio_raw/" + sessionId_;
  // A failure leaves the new path in place; writing its chunks then fails
  // silently like any other unwritable folder.
  MakePath(path);
  folder_ = path;
  // A session that is resumed gets a new writer: its chunks must follow, and
  // never take the names of, the chunks already in the folder.
  lastStamp_ = std::max(lastStamp_, HighestChunkStamp(path, sessionId_));
}

void ChunkWriter::Append(const float* samples, std::size_t count) {
  if (paused_.load()) return;
  std::lock_guard lock(mutex_);
  chunkBuffer_.reserve(chunkBuffer_.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int16_t v = MixToPcm16(samples[i]);
    chunkBuffer_.push_back(v);
    frameBuffer_.push_back(v);
  }
  EmitFrames();
  EmitChunks();
}

void ChunkWriter::EmitFrames() {
  if (frameSize_ == 0) return;
  std::size_t offset = 0;
  while (frameBuffer_.size() - offset >= frameSize_) {
    const std::int16_t* frame = frameBuffer_.data() + offset;
    int peak = 0;
    for (std::size_t i = 0; i < frameSize_; ++i) peak = std::max(peak, std::min(std::abs(static_cast<int>(frame[i])), 32767));
    const float level = static_cast<float>(peak) / 32767.0f;
    const double db = level > 0.0f ? static_cast<double>(20.0f * std::log10(level)) : -160.0;
    events_.PostAudioData(ToLittleEndian(frame, frameSize_), sessionId_);
    events_.StoreLastLevel(level);
    events_.PostAmplitude(level, db);
    offset += frameSize_;
  }
  frameBuffer_.erase(frameBuffer_.begin(), frameBuffer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void ChunkWriter::EmitChunks() {
  if (chunkSize_ == 0) return;
  std::size_t offset = 0;
  while (chunkBuffer_.size() - offset >= chunkSize_) {
    WriteChunkFile(chunkBuffer_.data() + offset, chunkSize_);
    offset += chunkSize_;
  }
  chunkBuffer_.erase(chunkBuffer_.begin(), chunkBuffer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void ChunkWriter::WriteChunkFile(const std::int16_t* samples, std::size_t count) {
  // Stamps strictly increase, so two chunks in one millisecond or a clock
  // stepped back never overwrite or reorder files. They are even: the app's
  // live frames take the odd milliseconds, so a chunk id never equals a
  // frame id at the service.
  std::int64_t ms = std::max(clock_(), lastStamp_ + 1);
  ms += ms & 1;
  lastStamp_ = ms;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(filesMutex_);
    // Without a session folder the chunk still takes its place in the queue:
    // the file thread reports it lost in order with the others.
    files_.push_back({folder_, sessionId_, ms, std::vector<std::int16_t>(samples, samples + count), count, false});
    ++filesWithSamples_;
    while (filesWithSamples_ > kMaxPendingFiles) {
      auto oldest = std::find_if(files_.begin(), files_.end(), [](const PendingFile& f) { return !f.dropped; });
      dropped += oldest->sampleCount;
      // What stays in its place is a few bytes: a disk that never catches
      // up costs memory only for the reports, not for the audio.
      oldest->dropped = true;
      std::vector<std::int16_t>().swap(oldest->samples);
      std::string().swap(oldest->folder);
      --filesWithSamples_;
    }
  }
  filesCv_.notify_all();
  if (dropped > 0)
    qCWarning(lcHostAudio).noquote() << "[ChunkWriter] disk behind, oldest chunk dropped | ms="
                         << static_cast<long long>(static_cast<double>(dropped) * 1000.0 /
                                                   (sampleRate_ * static_cast<double>(channels_)))
                         << "samples=" << dropped;
}

void ChunkWriter::FileThread() {
  std::unique_lock lock(filesMutex_);
  for (;;) {
    filesCv_.wait(lock, [this] { return closing_ || !files_.empty(); });
    if (files_.empty()) return;  // closing, and everything is written
    PendingFile file = std::move(files_.front());
    files_.pop_front();
    if (!file.dropped) --filesWithSamples_;
    fileBusy_ = true;
    lock.unlock();
    if (file.dropped)
      ReportLost(file, {});
    else
      WriteFile(file);
    lock.lock();
    fileBusy_ = false;
    filesCv_.notify_all();
  }
}

void ChunkWriter::WaitWritten() {
  std::unique_lock lock(filesMutex_);
  filesCv_.wait(lock, [this] { return files_.empty() && !fileBusy_; });
}

void ChunkWriter::ReportLost(const PendingFile& file, const std::string& why) {
  const std::string chunkId = file.sessionId + "_" + std::to_string(file.stamp);
  const auto bytes = static_cast<std::int64_t>(file.sampleCount * 2);
  if (!why.empty())
    qCWarning(lcHostAudio).noquote() << "[ChunkWriter] chunk file not written | chunkId=" << QString::fromStdString(chunkId)
                                     << "bytes=" << bytes << "reason=" << QString::fromStdString(why);
  events_.PostChunkLost(chunkId, file.sessionId, bytes);
}

void ChunkWriter::WriteFile(PendingFile& file) {
  auto fail = [&](const char* step, int error) {
    ReportLost(file, std::string(step) + ": " + std::strerror(error));
  };
  if (file.folder.empty()) return ReportLost(file, "no session folder");
  // Written under a name the app does not pick up and renamed into place, so
  // a crash never leaves a half-written chunk file behind.
  std::string temp = file.folder + "/." + file.sessionId + ".XXXXXX.tmp";
  const int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
  if (fd < 0) return fail("create", errno);
  const auto bytes = ToLittleEndian(file.samples.data(), file.samples.size());
  int error = 0;
  if (!WriteAll(fd, bytes.data(), bytes.size())) error = errno;
  if (::fdatasync(fd) != 0 && error == 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail("write", error);
  }
  // A name already taken (by another writer of the session) moves the chunk
  // to the next free even millisecond: odd ones are the live frames' ids, and
  // a chunk under a frame's id would be taken for that frame at the service.
  // An existing chunk file is never replaced.
  std::int64_t stamp = std::max(file.stamp, lastWritten_ + 1);
  stamp += stamp & 1;
  int rc = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && rc == EEXIST; ++attempt, stamp += 2) {
    const std::string chunkId = file.sessionId + "_" + std::to_string(stamp);
    rc = RenameNoReplace(temp, file.folder + "/" + chunkId + ".raw");
    if (rc == 0) {
      lastWritten_ = stamp;
      events_.PostChunkReady(chunkId, file.sessionId);
      return;
    }
  }
  ::unlink(temp.c_str());
  fail("rename", rc);
}

void ChunkWriter::FlushAudio() {
  std::lock_guard lock(mutex_);
  const std::size_t tail = frameBuffer_.size() - frameBuffer_.size() % static_cast<std::size_t>(channels_);
  if (tail > 0) events_.PostAudioData(ToLittleEndian(frameBuffer_.data(), tail), sessionId_);
  frameBuffer_.clear();
}

void ChunkWriter::Flush() {
  std::lock_guard lock(mutex_);
  FlushLocked();
}

void ChunkWriter::FlushLocked() {
  if (chunkBuffer_.empty()) return;
  // With two channels only whole pairs make a chunk.
  const std::size_t count = chunkBuffer_.size() - chunkBuffer_.size() % static_cast<std::size_t>(channels_);
  if (count > 0) WriteChunkFile(chunkBuffer_.data(), count);
  chunkBuffer_.clear();
}

void ChunkWriter::SwitchSession(std::string sessionId) {
  std::lock_guard lock(mutex_);
  FlushLocked();
  sessionId_ = std::move(sessionId);
  EnsureFolder();
}

}  // namespace norvo::audio
