#pragma once
// Whether a time the recorder wrote (a chunk's stamp, a session's start) can
// be true. A clock that lost its setting falls back to some early date
// (2000-01-01, 1970-01-01) and a wrong one can run years ahead; audio
// stamped by such a clock is still audio. Such a stamp never dates a
// recording, so it never makes one "expired", and no chunk is taken up by
// it; its file stays on disk until the logout's wipe.

#include <cstdint>

namespace norvo::recording_time {

// No version of this client existed before its first build (the time of the
// source's first commit, 2026-12-14T13:19:27Z), so nothing it recorded can
// be older. Fixed, not the time of the running build: a recording an earlier
// version made before this build is still plausible after an update.
inline constexpr int64_t kFirstBuildMs = 1'797'254'367'000;

// How far ahead of now a stamp may be: a clock corrected since may explain a
// few minutes, not more.
inline constexpr int64_t kAheadSlackMs = 5 * 60'000;

inline bool isPlausible(int64_t stampMs, int64_t nowMs) {
  return stampMs >= kFirstBuildMs && stampMs <= nowMs + kAheadSlackMs;
}

}  // namespace norvo::recording_time
