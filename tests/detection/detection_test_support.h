/*
 * Runs a MeetingDetectionService over a MessengerLink against a HostPeer that answers both the
 * detection channel and the alerts channel, with a FakeClock, an EventBus and a
 * RecordingCoordinator whose listener counts stops. HostPeer records every request it receives on
 * either channel. Its detected, ended and action helpers send host events and then drain the event
 * loop, so the service has handled each event before the helper returns. DetectionTest links the
 * service's sign-in, focus and URL hooks to plain fields. Members are built in declaration order,
 * so link, bus, coordinator and clock already exist when host and service are constructed from
 * them.
 */
#pragma once
// The meeting detection service against a host peer that plays the meeting-app
// monitor and the meeting popup on the two channels, on a fake clock.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "common/test_support.h"
#include "core/events.h"
#include "core/live_activity/recording_coordinator.h"
#include "core/recording/meeting_detection_service.h"
#include "support/clock.h"
#include "support/event_bus.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"

namespace norvo::detection_test {

// Answers the service's requests on the host end and sends the monitor's
// events and the popup's button presses.
class HostPeer {
 public:
  // Both handlers capture this, so every reply on either channel goes through this peer's
  // onMonitorCall or onAlertCall.
  explicit HostPeer(BinaryMessenger* hostEnd)
      : monitor_(hostEnd, MeetingDetectionService::kDetectionChannel,
                 [this](const MethodCall& call, MethodReply reply) { onMonitorCall(call, reply); }),
        alerts_(hostEnd, MeetingDetectionService::kAlertsChannel,
                [this](const MethodCall& call, MethodReply reply) { onAlertCall(call, reply); }) {}

  // Names of the monitor requests, in order. A request is recorded before monitorFails is checked,
  // so failed requests are listed too.
  std::vector<std::string> monitorCalls;
  // Sent unchanged as the reply to getCapturingApps. It starts as an empty list, and a test may
  // swap in duplicates, empty ids or a null value.
  EncodableValue capturingReply = EncodableList{};
  // When set, every monitor request gets the HOST error "no sound server", including
  // startMonitoring and getCapturingApps.
  bool monitorFails = false;
  // Requests to the popup, in order.
  std::vector<MethodCall> alerts;
  // When set, every popup request is still recorded in alerts, but its reply is the HOST error
  // "popup gone".
  bool alertsFail = false;

  // Sends onMeetingAppDetected with the id and name. iconPng is added only when an icon is given,
  // which lets a test check that the service keeps an icon it already holds.
  void detected(const std::string& bundleId, const std::string& appName,
                std::optional<EncodableValue::Bytes> icon = std::nullopt) {
    EncodableMap map{{"bundleId", bundleId}, {"appName", appName}};
    if (icon) map.set("iconPng", *icon);
    monitor_.invokeMethod("onMeetingAppDetected", map, nullptr);
    testing::drainEvents();
  }
  // Sends only the bundleId, then drains events, so the service has already untracked the app when
  // this returns.
  void ended(const std::string& bundleId) {
    monitor_.invokeMethod("onMeetingAppEnded", EncodableMap{{"bundleId", bundleId}}, nullptr);
    testing::drainEvents();
  }
  // A popup button as the host reports it: the four keys always, the link
  // only when non-empty.
  void action(const std::string& actionId, const std::string& bundleId = "", const std::string& meetingId = "",
              const std::string& meetingLink = "") {
    // appName is always sent empty; only the id, bundle and meeting vary from call to call.
    EncodableMap map{{"actionId", actionId}, {"bundleId", bundleId}, {"appName", ""}, {"meetingId", meetingId}};
    if (!meetingLink.empty()) map.set("meetingLink", meetingLink);
    alerts_.invokeMethod("onNotificationAction", map, nullptr);
    testing::drainEvents();
  }
  // Method names of the popup requests, in arrival order, for comparison with lists such as
  // {"showMeetingDetected"}.
  std::vector<std::string> alertMethods() const {
    std::vector<std::string> methods;
    for (const auto& a : alerts) methods.push_back(a.method);
    return methods;
  }

 private:
  void onMonitorCall(const MethodCall& call, MethodReply reply) {
    monitorCalls.push_back(call.method);
    if (monitorFails) return reply.error("HOST", "no sound server");
    // getCapturingApps gets capturingReply. Every other method, such as startMonitoring or
    // stopMonitoring, gets {success: true}.
    if (call.method == "getCapturingApps") return reply.success(capturingReply);
    reply.success(EncodableMap{{"success", true}});
  }
  void onAlertCall(const MethodCall& call, MethodReply reply) {
    alerts.push_back(call);
    if (alertsFail) return reply.error("HOST", "popup gone");
    // dismissAll gets a reply with no value; every other popup method gets a success map.
    if (call.method == "dismissAll") return reply.success();
    reply.success(EncodableMap{{"success", true}});
  }

  HandledChannel monitor_;
  HandledChannel alerts_;
};

// Counts the stops the service asks of the recording.
class StopCounter final : public RecordingCoordinatorListener {
 public:
  // Counts stopRecording calls whatever their arguments. The other listener calls finish at once
  // and are not counted.
  int stops = 0;
  QCoro::Task<> pauseRecording() override { co_return; }
  QCoro::Task<> resumeRecording() override { co_return; }
  QCoro::Task<> stopRecording(bool, std::optional<std::string>) override {
    ++stops;
    co_return;
  }
  QCoro::Task<> discardRecording() override { co_return; }
};

// The bus's start and restart requests, as heard.
struct RecordingRequests {
  // Copies each heard event into starts or restarts. The two subscriptions are stored as members,
  // so they last as long as this object.
  explicit RecordingRequests(EventBus& bus)
      : startSub(bus.on<TrayStartRecordingRequestEvent>(
            [this](const TrayStartRecordingRequestEvent& e) { starts.push_back(e); })),
        restartSub(bus.on<TrayRestartRecordingRequestEvent>(
            [this](const TrayRestartRecordingRequestEvent& e) { restarts.push_back(e); })) {}
  std::vector<TrayStartRecordingRequestEvent> starts;
  std::vector<TrayRestartRecordingRequestEvent> restarts;
  EventSubscription startSub, restartSub;
};

class DetectionTest : public ::testing::Test {
 protected:
  // The hooks are set before any test starts the service, so focuses, openedUrls and the sign-in
  // answer include every call. The coordinator's listener is set to stopCounter, so auto-stops are
  // counted.
  DetectionTest() : host(link.hostEnd()), service(link.engineEnd(), bus, coordinator, clock) {
    coordinator.listener = &stopCounter;
    service.isSignedIn = [this] { return signedIn; };
    service.focusMainWindow = [this]() -> QCoro::Task<> {
      ++focuses;
      co_return;
    };
    service.openExternalUrl = [this](const std::string& url) { openedUrls.push_back(url); };
  }

  // Started, with the start-up grace already over.
  void startPastGrace() {
    // Advances the fake clock by the full kStartupGraceMs, so the next sighting is not dropped as
    // falling within the start-up grace.
    startService();
    clock.advance(MeetingDetectionService::kStartupGraceMs);
  }
  void startService() { testing::runTask(service.start()); }

  FakeClock clock;
  MessengerLink link;
  EventBus bus;
  RecordingCoordinator coordinator;
  StopCounter stopCounter;
  HostPeer host;
  MeetingDetectionService service;
  // Declared after service, so its subscriptions are made only after the service has been
  // constructed on the same bus.
  RecordingRequests requests{bus};
  // Read each time isSignedIn is called, so a test can sign out partway through.
  bool signedIn = true;
  int focuses = 0;
  std::vector<std::string> openedUrls;
};

}  // namespace norvo::detection_test
