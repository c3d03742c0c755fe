#pragma once
// Reads what an .m4a file says about itself: its length from the movie
// header, and its audio track's codec, AAC object type, sample rate and
// channels from the sample description. Enough for the dev service to judge
// a voice-sample take and for tests to check a recorded one, without a
// decoder. Header-only; bounds-checked against hostile input.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvo::mp4 {

struct AudioInfo {
  std::string majorBrand;       // "M4A ", "isom", ...
  double durationSeconds = 0;   // movie header
  double trackSeconds = 0;      // audio track's media header
  std::string sampleEntry;      // "mp4a" for AAC
  int objectTypeIndication = 0; // 0x40: MPEG-4 audio
  int audioObjectType = 0;      // 2: AAC LC
  int sampleRate = 0;           // from the AAC configuration
  int channels = 0;             // from the AAC configuration
  uint32_t averageBitRate = 0;  // as the encoder declared it
  uint64_t mediaDataBytes = 0;  // sizes of the "mdat" boxes
};

namespace detail {

struct Reader {
  std::string_view data;
  bool ok = true;

  uint64_t be(size_t at, int bytes) {
    if (at + static_cast<size_t>(bytes) > data.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data[at + static_cast<size_t>(i)]);
    return v;
  }
};

struct Box {
  std::string type;
  size_t body = 0;  // offset of the body
  size_t end = 0;   // offset after the box
};

// The boxes in [begin, end), or nothing when one overruns its parent.
template <typename F>
bool forEachBox(Reader& r, size_t begin, size_t end, F&& visit) {
  size_t at = begin;
  while (at + 8 <= end) {
    uint64_t size = r.be(at, 4);
    std::string type(r.data.substr(at + 4, 4));
    size_t header = 8;
    if (size == 1) {
      size = r.be(at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (!r.ok || size < header || size > end - at) return false;
    if (!visit(Box{type, at + header, at + static_cast<size_t>(size)})) return false;
    at += static_cast<size_t>(size);
  }
  return at == end;
}

// An MPEG-4 descriptor's length: up to four bytes of seven bits each.
inline std::optional<size_t> descriptorLength(Reader& r, size_t& at, size_t end) {
  size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= end) return std::nullopt;
    const auto b = static_cast<uint8_t>(r.data[at++]);
    length = (length << 7) | (b & 0x7f);
    if (!(b & 0x80)) return length;
  }
  return std::nullopt;
}

inline bool readEsds(Reader& r, const Box& esds, AudioInfo& info) {
  size_t at = esds.body + 4;  // version and flags
  while (at + 2 <= esds.end) {
    const auto tag = static_cast<uint8_t>(r.data[at++]);
    auto len = descriptorLength(r, at, esds.end);
    if (!len || *len > esds.end - at) return false;
    if (tag == 0x03) {  // elementary stream: id, flags, then nested descriptors
      const auto flags = static_cast<uint8_t>(r.be(at + 2, 1));
      at += 3;
      if (flags & 0x80) at += 2;
      if (flags & 0x40) at += 1 + static_cast<size_t>(r.be(at, 1));
      if (flags & 0x20) at += 2;
      continue;
    }
    if (tag == 0x04) {  // decoder configuration, then its specific info
      info.objectTypeIndication = static_cast<int>(r.be(at, 1));
      info.averageBitRate = static_cast<uint32_t>(r.be(at + 9, 4));
      at += 13;
      continue;
    }
    if (tag == 0x05 && *len >= 2) {  // the AAC configuration
      const uint64_t bits = r.be(at, *len >= 5 ? 5 : 2) << (8 * (5 - (*len >= 5 ? 5 : 2)));
      int pos = 40;
      auto take = [&](int n) {
        pos -= n;
        return static_cast<int>((bits >> pos) & ((1u << n) - 1));
      };
      int aot = take(5);
      if (aot == 31) aot = 32 + take(6);
      info.audioObjectType = aot;
      static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350};
      const int index = take(4);
      info.sampleRate = index == 15 ? take(24) : (index < 13 ? kRates[index] : 0);
      info.channels = take(4);
      return r.ok;
    }
    at += *len;
  }
  return r.ok;
}

inline double headerSeconds(Reader& r, const Box& b) {
  const auto version = r.be(b.body, 1);
  const uint64_t timescale = version == 1 ? r.be(b.body + 20, 4) : r.be(b.body + 12, 4);
  const uint64_t duration = version == 1 ? r.be(b.body + 24, 8) : r.be(b.body + 16, 4);
  return timescale ? static_cast<double>(duration) / static_cast<double>(timescale) : 0.0;
}

}  // namespace detail

// Nothing when the bytes are not an MP4 file with a movie header.
inline std::optional<AudioInfo> readAudioInfo(std::string_view bytes) {
  using namespace detail;
  Reader r{bytes};
  AudioInfo info;
  bool movieHeader = false, fileType = false;
  // Descends into the containers on the way to the audio sample entry.
  std::function<bool(const Box&)> visit = [&](const Box& b) -> bool {
    if (b.type == "ftyp") {
      fileType = true;
      info.majorBrand = std::string(bytes.substr(b.body, 4));
    } else if (b.type == "mdat") {
      info.mediaDataBytes += b.end - b.body;
    } else if (b.type == "moov" || b.type == "trak" || b.type == "mdia" || b.type == "minf" || b.type == "stbl") {
      return forEachBox(r, b.body, b.end, visit);
    } else if (b.type == "mvhd") {
      movieHeader = true;
      info.durationSeconds = headerSeconds(r, b);
    } else if (b.type == "mdhd") {
      info.trackSeconds = headerSeconds(r, b);
    } else if (b.type == "stsd") {
      return forEachBox(r, b.body + 8, b.end, [&](const Box& entry) {
        if (entry.type != "mp4a") return true;
        info.sampleEntry = entry.type;
        const auto version = r.be(entry.body + 8, 2);
        const size_t children = entry.body + 28 + (version == 1 ? 16 : version == 2 ? 36 : 0);
        if (children > entry.end) return false;
        return forEachBox(r, children, entry.end, [&](const Box& child) {
          return child.type != "esds" || readEsds(r, child, info);
        });
      });
    }
    return r.ok;
  };
  if (!forEachBox(r, 0, bytes.size(), visit) || !r.ok || !fileType || !movieHeader) return std::nullopt;
  return info;
}

}  // namespace norvo::mp4
