#pragma once
// What the disclosure flow reaches the outside world through: mute control of
// meeting apps, playback of the spoken recording notice, routing of the
// microphone into the call, and a marker of apps in which the user was
// unmuted. The recording service picks the implementations when it builds the
// disclosure machinery; on this system that is always the consent-only set
// (the channel mute controller, the local player, the no-op router and the
// preference-backed marker store).

#include <QCoroTask>
#include <QDateTime>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/recording/disclosure/disclosure_state.h"

namespace norvo {

class MuteController {
 public:
  virtual ~MuteController() = default;
  virtual QCoro::Task<> init() = 0;
  // Whether the host controls mute in `appId` (compared in lower case).
  virtual bool supports(const std::string& appId) const = 0;
  virtual QCoro::Task<MuteState> read(std::string appId) = 0;
  virtual QCoro::Task<bool> setMuted(std::string appId, bool muted) = 0;
  // Starts watching `appId`; `onChange` hears every reported change until the
  // returned cancel function is called.
  virtual std::function<void()> watch(std::string appId, std::function<void(MuteState)> onChange) = 0;
  virtual QCoro::Task<bool> selectInputDevice(std::string appId, std::string deviceName) = 0;
  virtual QCoro::Task<> restorePinnedApps() = 0;
};

class AnnouncementPlayer {
 public:
  virtual ~AnnouncementPlayer() = default;
  virtual QCoro::Task<> prepare() = 0;
  // Completes when the notice has finished or was stopped.
  virtual QCoro::Task<> play(bool clipOnly) = 0;
  virtual QCoro::Task<> cancel() = 0;
  virtual int64_t clipDurationMs() const = 0;
};

class MicRouter {
 public:
  virtual ~MicRouter() = default;
  virtual QCoro::Task<RouteResult> route(std::vector<std::string> appIds) = 0;
  virtual QCoro::Task<> restore() = 0;
};

// No microphone routing on this system: every route is unavailable.
class NoopMicRouter final : public MicRouter {
 public:
  QCoro::Task<RouteResult> route(std::vector<std::string>) override { co_return RouteResult::unavailable; }
  QCoro::Task<> restore() override { co_return; }
};

// The apps the spoken-notice path unmuted, and when.
struct UnmuteMarker {
  std::vector<std::string> apps;
  QDateTime at;
};

class UnmuteMarkerStore {
 public:
  virtual ~UnmuteMarkerStore() = default;
  virtual QCoro::Task<> set(UnmuteMarker marker) = 0;
  virtual QCoro::Task<std::optional<UnmuteMarker>> pending() = 0;
  virtual QCoro::Task<> clear() = 0;
};

}  // namespace norvo
