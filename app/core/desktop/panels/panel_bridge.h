#pragma once
// What the panel engines (meeting popup, tray popover, recording pill) share.
// Each engine talks to the host over one named channel through one bridge:
// the host sends whole state maps with "setState" (never deltas, so each one
// replaces the snapshot outright), some panels also get an input level, and
// the views send presses back through the same bridge. The bridge says
// "ready" as soon as its handler is installed, so the host's answering state
// cannot be lost.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "support/clock.h"
#include "support/value_notifier.h"
#include "toolkit/encodable_value.h"
#include "toolkit/method_channel.h"

namespace norvo {

// An observable whose every new value is news: a decoded snapshot is a fresh
// picture of the host's state even when it looks like the last one, so every
// listener hears of every replacement.
template <typename T>
class SnapshotNotifier : public ValueNotifier<T> {
 public:
  using ValueNotifier<T>::ValueNotifier;
  void setValue(T value) { this->replaceValue(std::move(value)); }
};

// Problems in a panel's state maps, written once each for the bridge's life:
// the host re-sends the same map every second while recording, and one bad
// key must not flood the log.
class PanelDecodeLog {
 public:
  explicit PanelDecodeLog(std::string tag) : tag_(std::move(tag)) {}
  // "<tag> state key \"<key>\": <what>; default used", the first time only.
  void problem(const std::string& key, const std::string& what);
  size_t problemCount() const { return seen_.size(); }

 private:
  std::string tag_;
  std::set<std::string> seen_;
};

// Reads one state map. A missing key or a null gives the field's default
// quietly; a value of another kind gives the default too, with a log line,
// so one bad key never freezes the panel on an old picture.
class PanelStateReader {
 public:
  PanelStateReader(const EncodableMap& map, PanelDecodeLog& log) : map_(map), log_(log) {}

  // True only for the boolean true.
  bool flag(const std::string& key) const;
  // A finite number of any kind, truncated toward zero.
  std::optional<int64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<std::string> text(const std::string& key) const;
  std::string text(const std::string& key, const std::string& fallback) const;
  // Bytes of any kind; a list of numbers is not an image.
  std::optional<EncodableValue::Bytes> bytes(const std::string& key) const;
  // The raw value, nullptr when missing or null.
  const EncodableValue* value(const std::string& key) const;
  // For enumerations: logs an unknown value of `key` once.
  void unknownValue(const std::string& key, const std::string& value) const;
  PanelDecodeLog& log() const { return log_; }

 private:
  void wrongKind(const std::string& key, const EncodableValue& value, const char* wanted) const;

  const EncodableMap& map_;
  PanelDecodeLog& log_;
};

// A finite number of any numeric kind, or nullopt.
std::optional<double> panelNumber(const EncodableValue& value);

class PanelBridge {
 public:
  struct Channel {
    std::string name;         // e.g. "norvo/recording_pill"
    std::string logTag;       // e.g. "[RecordingPill]"
    std::string levelMethod;  // the host's level message, empty when the panel gets none
    bool clampLevel = false;  // levels outside 0..1 are pulled into it
    bool levelRequired = false;  // a level message without "level" is ignored (else it reads 0)
  };

  // Installs the handler on `messenger` (none: the bridge only keeps its
  // values, as for a view drawn off-screen), then says "ready".
  PanelBridge(BinaryMessenger* messenger, Channel channel, Clock& clock = appClock());
  virtual ~PanelBridge();
  PanelBridge(const PanelBridge&) = delete;
  PanelBridge& operator=(const PanelBridge&) = delete;

  // The engine's bridge on `channel` while one lives (one per engine, and
  // each engine has its own channel).
  static PanelBridge* onChannel(const std::string& channel);

  const std::string& channelName() const { return channel_.name; }
  Clock& clock() const { return clock_; }

  // The last input level; tells its listeners only when the level changes.
  ValueNotifier<double> level{0.0};
  // Monotonic time of the last level message, set on every one, repeated
  // levels included: it tells whether the host's feed is still running.
  std::optional<int64_t> lastLevelAtMs() const { return last_level_at_ms_; }

  // Sends a message without waiting for, or looking at, the reply.
  void send(const std::string& method, const EncodableValue& arguments = {}) const;

 protected:
  // A "setState" whose arguments are a map.
  virtual void applyState(const EncodableMap& map) = 0;
  // Any call other than "setState" and the level message.
  virtual void handleOtherCall(const MethodCall& call) { (void)call; }
  PanelDecodeLog& decodeLog() { return decode_log_; }

 private:
  void handleCall(const MethodCall& call, MethodReply reply);
  void applyLevel(const EncodableValue& arguments);

  Channel channel_;
  Clock& clock_;
  PanelDecodeLog decode_log_;
  std::optional<int64_t> last_level_at_ms_;
  std::unique_ptr<HandledChannel> handled_;
};

// A bridge whose snapshot is decoded by `Snapshot::fromState(const
// PanelStateReader&)` and starts as `Snapshot{}`.
template <typename Snapshot>
class SnapshotPanelBridge : public PanelBridge {
 public:
  using PanelBridge::PanelBridge;

  SnapshotNotifier<Snapshot> snapshot{Snapshot{}};

 protected:
  void applyState(const EncodableMap& map) override {
    snapshot.setValue(Snapshot::fromState(PanelStateReader(map, decodeLog())));
  }
};

}  // namespace norvo
