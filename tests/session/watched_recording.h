#pragma once
// The recorder that a recording service under test runs, seen from the test,
// and the test's fake clock moved on while the recording goes through the
// dev service process, which needs real time to take the audio in.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <memory>

#include "common/test_support.h"
#include "core/recording/controller_session_recorder.h"
#include "core/recording/recording_session_service.h"
#include "data/controllers/voice_note_recorder_controller.h"
#include "data/datasource/remote/voice_note_websocket_controller.h"
#include "support/clock.h"

namespace norvo::testing {

class WatchedRecording {
 public:
  WatchedRecording(FakeClock& clock, const std::unique_ptr<RecordingSessionService>& service)
      : clock_(clock), service_([&service] { return service.get(); }) {}
  // The service `service` names at each look (the process-wide one).
  WatchedRecording(FakeClock& clock, std::function<RecordingSessionService*()> service)
      : clock_(clock), service_(std::move(service)) {}

  // The controller of the service's recorder, also after the service let go
  // of it (while it still lives).
  std::shared_ptr<VoiceNoteRecorderController> controller() const {
    if (auto* service = service_())
      if (auto r = std::dynamic_pointer_cast<ControllerSessionRecorder>(service->recorder())) watched_ = r->controller();
    return watched_.lock();
  }
  bool socketConnected() const {
    auto c = controller();
    return c && c->wssController() && c->wssController()->isWebsocketConnected();
  }
  bool connecting() const {
    auto c = controller();
    return c && c->wssController() && c->wssController()->wssState == VoiceWssStates::CONNECTING;
  }
  // The clock moves on whenever a timer waits, never during a connect.
  bool runUntil(const std::function<bool()>& done) {
    return runUntilOnClock(done, clock_, [this] { return connecting(); });
  }
  // Runs `task` to its end that way.
  bool run(QCoro::Task<> task) {
    auto done = startStep(std::move(task));
    return runUntil([done] { return *done; });
  }
  // As runUntil, with the clock going at most five times as fast as real
  // time: the service needs real time to take in and acknowledge the audio,
  // while END's retries and the log upload's time-outs run on the fake clock.
  bool runPaced(const std::function<bool()>& done, int realMs = 120000) {
    QElapsedTimer real;
    real.start();
    while (!done()) {
      if (real.elapsed() > realMs) return false;
      QEventLoop wait;
      QTimer::singleShot(20, &wait, &QEventLoop::quit);
      wait.exec();
      if (clock_.activeTimers() > 0 && !connecting()) clock_.advance(100);
    }
    return true;
  }

 private:
  FakeClock& clock_;
  std::function<RecordingSessionService*()> service_;
  mutable std::weak_ptr<VoiceNoteRecorderController> watched_;
};

}  // namespace norvo::testing
