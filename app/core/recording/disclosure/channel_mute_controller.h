#pragma once
// The app's client of the host's call-state service on the channel
// "com.norvoai/call_state": which meeting apps the host can mute, their mute
// state, watching it, and two further requests. Every request is guarded: a
// failure (the host's "not implemented" included) is logged and replaced by a
// fallback, so nothing here throws.

#include <QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/recording/disclosure/disclosure_ports.h"

namespace norvo {

class BinaryMessenger;
struct MethodCall;
class MethodReply;

class ChannelMuteController final : public MuteController {
 public:
  static constexpr const char* kChannelName = "com.norvoai/call_state";
  static constexpr int64_t kRestorePinnedTimeoutMs = 4'000;

  // The process-wide controller over the main engine's messenger, created on
  // first use.
  static ChannelMuteController& instance();
  // Ends the process-wide one (the composition root, at shutdown); the next
  // use makes a new one.
  static void endInstance();

  // Installs the handler for the host's calls on `messenger` (none: every
  // request falls back).
  explicit ChannelMuteController(BinaryMessenger* messenger);
  ~ChannelMuteController() override;
  ChannelMuteController(const ChannelMuteController&) = delete;
  ChannelMuteController& operator=(const ChannelMuteController&) = delete;

  QCoro::Task<> init() override;
  bool supports(const std::string& appId) const override;
  QCoro::Task<MuteState> read(std::string appId) override;
  QCoro::Task<bool> setMuted(std::string appId, bool muted) override;
  std::function<void()> watch(std::string appId, std::function<void(MuteState)> onChange) override;
  QCoro::Task<bool> selectInputDevice(std::string appId, std::string deviceName) override;
  QCoro::Task<> restorePinnedApps() override;

  const std::set<std::string>& supportedApps() const { return _supportedApps; }
  const std::optional<std::string>& watchedApp() const { return _watchedApp; }

 private:
  void _onCall(const MethodCall& call, const MethodReply& reply);

  BinaryMessenger* _messenger;
  std::set<std::string> _supportedApps;
  std::optional<std::string> _watchedApp;
  // Listeners of every reported mute change, by subscription id.
  std::map<int, std::function<void(MuteState)>> _muteChanges;
  int _nextListener = 1;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace norvo
