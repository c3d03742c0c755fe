#pragma once
// Shared by the disclosure tests: an alerts gateway that keeps one consent
// question open the way the real one does (a new question, a failed show or
// a newer alert answers the open one no), and a call-state host answering the
// channel like the native one.

#include <QCoroTask>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/recording/disclosure/channel_mute_controller.h"
#include "core/recording/disclosure/consent_prompt_slot.h"
#include "core/recording/ports.h"
#include "toolkit/method_channel.h"

namespace norvo::disclosure_test {

class FakeAlertsGateway final : public MeetingDetectionPort {
 public:
  std::vector<std::string> capturing;
  std::map<std::string, std::string> names;
  // Answered as soon as the question is shown, when set.
  std::optional<ConsentAnswer> autoAnswer;
  bool showFails = false;
  bool promptThrows = false;
  int prompts = 0;
  std::vector<PreMeetingAlert> alerts;
  int dismissals = 0;
  std::function<void()> dismissCriticalHook;
  ConsentPromptSlot consent;

  QCoro::Task<std::vector<std::string>> capturingApps() override {
    std::vector<std::string> now = capturing;  // co_return moves from what it names
    co_return now;
  }
  std::string friendlyName(const std::string& appId) override {
    auto it = names.find(appId);
    return it == names.end() ? appId : it->second;
  }
  QCoro::Task<ConsentAnswer> promptInformedConsent() override {
    ++prompts;
    if (promptThrows) throw std::runtime_error("alert channel gone");
    auto answer = consent.open();
    // A question nobody can see cannot be answered.
    if (showFails) consent.answer(ConsentAnswer::no);
    if (autoAnswer) consent.answer(*autoAnswer);
    co_return co_await std::move(answer);
  }
  QCoro::Task<> showPreMeetingAlert(PreMeetingAlert alert) override {
    alerts.push_back(std::move(alert));
    consent.answer(ConsentAnswer::no);  // the newer alert takes the question's place
    co_return;
  }
  QCoro::Task<> dismissAlerts() override {
    ++dismissals;
    co_return;
  }
  void setDismissCriticalHook(std::function<void()> hook) override { dismissCriticalHook = std::move(hook); }
};

// Answers "com.norvoai/call_state" on the host end of a messenger link.
class CallStateTestHost {
 public:
  explicit CallStateTestHost(BinaryMessenger* hostEnd) : channel_(hostEnd, ChannelMuteController::kChannelName) {
    channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) { handle(call, reply); });
  }
  ~CallStateTestHost() { channel_.setMethodCallHandler({}); }

  std::vector<std::string> supported = {"brave.exe", "chrome.exe", "ms-teams.exe", "msedge.exe",
                                        "slack.exe", "whatsapp.exe", "zoom.exe"};
  bool failSupported = false;
  // Apps whose "setMute" fails.
  std::vector<std::string> muteFails;
  std::string muteState = "muted";
  std::vector<std::string> calls;
  std::vector<EncodableValue> arguments;
  std::vector<MethodReply> unanswered;

  void send(const std::string& method, EncodableValue args) { channel_.invokeMethod(method, args, nullptr); }

 private:
  void handle(const MethodCall& call, MethodReply reply) {
    calls.push_back(call.method);
    arguments.push_back(call.arguments);
    if (call.method == "supportedApps") {
      if (failSupported) return reply.error("HOST", "no rule table");
      EncodableList list;
      for (const auto& s : supported) list.push_back(s);
      return reply.success(list);
    }
    if (call.method == "readMuteState") return reply.success(muteState);
    if (call.method == "setMute") {
      const auto app = call.arguments.stringField("appId").value_or("");
      const bool fails = std::find(muteFails.begin(), muteFails.end(), app) != muteFails.end();
      return reply.success(EncodableMap{{"ok", !fails}, {"state", std::string(fails ? "unknown" : "muted")}});
    }
    if (call.method == "startWatching" || call.method == "stopWatching") return reply.success();
    // The native host never answers this one within the app's patience.
    if (call.method == "restorePinnedApps") return unanswered.push_back(reply);
    reply.notImplemented();
  }
  MethodChannel channel_;
};

}  // namespace norvo::disclosure_test
