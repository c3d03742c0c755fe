#pragma once
// The main engine's ends of the host's tray and pill channels. Outgoing
// operations never fail and report nothing (a host without the method, or
// one that answers with an error, leaves the app as it was); incoming
// messages become callbacks that the tray service installs at start-up.

#include <QCoroTask>
#include <functional>
#include <string>

#include "support/value_notifier.h"
#include "toolkit/encodable_value.h"
#include "toolkit/method_channel.h"

namespace norvo {

class TrayNativeMacosBridge {
 public:
  static constexpr const char* kChannel = "norvo/tray_native";
  // The process-wide bridge on the main engine's messenger.
  static TrayNativeMacosBridge& instance();
  // Ends the process-wide one (the composition root, at shutdown); the next
  // use makes a new one.
  static void endInstance();

  explicit TrayNativeMacosBridge(BinaryMessenger* messenger);
  ~TrayNativeMacosBridge();
  TrayNativeMacosBridge(const TrayNativeMacosBridge&) = delete;
  TrayNativeMacosBridge& operator=(const TrayNativeMacosBridge&) = delete;

  std::function<void(const std::string& key, const EncodableMap& args)> onAction;
  std::function<void()> onPopoverOpened;
  std::function<void()> onPopoverClosed;

  QCoro::Task<> pushState(EncodableMap state);
  QCoro::Task<> setTooltip(std::string tooltip);
  QCoro::Task<> pushLevel(double level);
  QCoro::Task<> disposeTray();
  // False when the host does not answer with a bool.
  QCoro::Task<bool> isMainWindowEffectivelyVisible();

 private:
  QCoro::Task<> _invoke(std::string method, EncodableValue args = {});
  void _handle(const MethodCall& call, MethodReply reply);
  MethodChannel channel_;
};

class RecordingPillNativeBridge {
 public:
  static constexpr const char* kChannel = "norvo/recording_pill_native";
  static RecordingPillNativeBridge& instance();
  // Ends the process-wide one (the composition root, at shutdown); the next
  // use makes a new one.
  static void endInstance();

  explicit RecordingPillNativeBridge(BinaryMessenger* messenger);
  ~RecordingPillNativeBridge();
  RecordingPillNativeBridge(const RecordingPillNativeBridge&) = delete;
  RecordingPillNativeBridge& operator=(const RecordingPillNativeBridge&) = delete;

  std::function<void(const std::string& key)> onAction;
  // The pill's visibility as the host last reported it.
  ValueNotifier<bool> pillVisible{false};

  QCoro::Task<> pushState(EncodableMap state);
  QCoro::Task<> showPill();
  QCoro::Task<> hidePill();
  QCoro::Task<> armCompletionToast();
  QCoro::Task<> configureStrings(EncodableMap strings);

 private:
  QCoro::Task<> _invoke(std::string method, EncodableValue args = {});
  void _handle(const MethodCall& call, MethodReply reply);
  MethodChannel channel_;
};

}  // namespace norvo
