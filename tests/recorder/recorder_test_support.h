#pragma once
// Shared by the recorder tests: a messenger link with the scripted host on its
// host end and the audio channel client on the app end, real stores in a temp
// folder (through the upload tests' environment), a notification backend that
// records what it was asked to show, and a recording service stand-in that
// notes every callback.

#include <QCoreApplication>
#include <QDateTime>
#include <memory>
#include <string>
#include <vector>

#include "core/notifications/local_notification_handler.h"
#include "data/controllers/voice_note_recorder_controller.h"
#include "data/services/native_audio_recording_service.h"
#include "data/services/recording_log_service.h"
#include "scripted_audio_host.h"
#include "toolkit/binary_messenger.h"
#include "upload_test_support.h"
#include "toolkit/session_paths.h"

namespace norvo::recorder_test {

class NotedNotifications final : public NotificationBackend {
 public:
  struct Shown {
    int32_t id;
    std::string title;
    std::string body;
  };
  std::vector<Shown> shown;
  std::vector<int32_t> cancelled;
  QCoro::Task<bool> initialize(NotificationSettings) override { co_return true; }
  QCoro::Task<> show(int32_t id, std::string title, std::string body) override {
    shown.push_back({id, title, body});
    co_return;
  }
  QCoro::Task<> cancel(int32_t id) override {
    cancelled.push_back(id);
    co_return;
  }
  void setActionListener(ActionListener) override {}
};

class NotedService final : public RecorderServiceCallbacks {
 public:
  std::vector<std::string> events;
  void onRecorderOrWssError(const std::string& m) override { events.push_back("error:" + m); }
  void onMicrophonePermissionDenied() override { events.push_back("micDenied"); }
  void onRecorderResumeOrStarted() override { events.push_back("started"); }
  void onRecorderPaused() override { events.push_back("paused"); }
  void onRecorderProgressUpdate() override {}
  void onRecordingAutoStop() override { events.push_back("autoStop"); }
  void onRecordingFirstWarning(int m) override { events.push_back("first:" + std::to_string(m)); }
  void onRecordingFinalWarning(int m) override { events.push_back("final:" + std::to_string(m)); }
  void onRecordingLongRunning() override { events.push_back("chime"); }
  void onUploadFailed() override { events.push_back("uploadFailed"); }
  void onRecordingUploaded(const std::string& sid) override { events.push_back("uploaded:" + sid); }
  void onLiveTranscript(const Json&) override {}
  void onRecorderStartRefused(const std::string& m) override { events.push_back("refused:" + m); }
  size_t count(const std::string& e) const { return std::count(events.begin(), events.end(), e); }
  bool has(const std::string& e) const { return count(e) > 0; }
};

// Stores, documents folder, channel and host of one test.
class RecorderEnvironment {
 public:
  RecorderEnvironment() {
    session_paths::setDocumentsDirOverride(env.tmp.filePath("docs"));
    notifications = std::make_shared<NotedNotifications>();
    LocalNotificationHandler::resetInstance(notifications);
    NativeAudioRecordingService::initialize(link.engineEnd());
    host = std::make_unique<ScriptedAudioHost>(link.hostEnd());
  }
  ~RecorderEnvironment() {
    host.reset();
    NativeAudioRecordingService::shutdown();
    setDefaultLiveSocketEnvironment({});
    session_paths::setDocumentsDirOverride(QString());
  }

  // A socket environment whose service cannot be reached (a loopback port
  // nobody listens on).
  static LiveSocketEnvironment unreachableSocket() {
    LiveSocketEnvironment e;
    e.apiHost = "127.0.0.1:9";
    e.accessToken = []() -> QCoro::Task<std::string> { co_return "dev-token"; };
    e.isInternetAvailable = []() -> QCoro::Task<bool> { co_return false; };
    return e;
  }

  upload_test::UploadEnvironment env;
  MessengerLink link;
  std::unique_ptr<ScriptedAudioHost> host;
  std::shared_ptr<NotedNotifications> notifications;
};

using testing::drainEvents;

}  // namespace norvo::recorder_test
