// The app side of one process life for the restart test: real stores under a
// folder that outlives the process, the recording service with the real
// recorder, a scripted audio host on an in-process channel, and the dev
// service for the live socket.
//
//   session_restart_app <folder> <dev service address> first
//     starts a recording, plays segments 1..7, prints
//     "@@ RECORDING <id> 7 <ack latency ms>" once the service acknowledged
//     them and keeps running until it is killed;
//   session_restart_app <folder> <dev service address> first-edge
//     starts a recording, plays segments 1..4 and segment 5 but waits for no
//     acknowledgement of segment 5's last block: prints
//     "@@ RECORDING <id> 5 <ack latency ms>" as soon as the chunk file of
//     segment 5 is on disk, and keeps running until it is killed (a kill
//     right after a chunk edge, before its last frames are acknowledged);
//   session_restart_app <folder> <dev service address> again <from>
//     resumes the stored session and its recording, plays segments
//     <from>..<from>+3, prints "@@ RECORDING <id> <from>+3 <ack latency ms>"
//     once the service acknowledged them and keeps running until killed;
//   session_restart_app <folder> <dev service address> stop-paused
//     resumes the stored session and stops it while it is still paused,
//     with the fake clock standing still: prints "@@ STOPPED <id> <ms the
//     clock moved>" and "@@ UPLOADED <id>" once the service acknowledged END;
//   session_restart_app <folder> <dev service address> second <from>
//     resumes the stored session, prints "@@ RESUMED <id> <phase>", resumes
//     recording, plays segments <from>..<from>+3, stops, and prints
//     "@@ UPLOADED <id>" once the service acknowledged END (exit code 0).
//   session_restart_app <folder> <dev service address> early <step>
//     a kill in the first 300 ms of a recording: starts one and, at <step>,
//     prints "@@ RECORDING <id> <blocks played> <ack latency ms>" and keeps
//     running until it is killed. Steps: "record" (the session's record is
//     on disk, the host has not answered the start yet: nothing captured),
//     "socket" (the host captures and one block was played; the socket is
//     not up), "frames" (one block played before the socket was up and two
//     after; every frame acknowledged, no chunk file written yet);
//   session_restart_app <folder> <dev service address> second-blocks <from>
//     as "second", but plays 20 blocks from block <from> (0.1 s each);
//   session_restart_app <folder> <dev service address> stop-inflight
//     starts a recording and plays 25 blocks one every 100 ms of real time,
//     presses Stop right after the last and, 300 ms into the stop's wait for
//     the last acknowledgements (the test makes them late), prints
//     "@@ RECORDING <id> 25 <frames still unacknowledged>" and keeps
//     running until it is killed;
//   session_restart_app <folder> <dev service address> stop-step <step>
//     a kill at a step of a stop: starts a recording, plays 12 blocks (two
//     chunk files and 0.2 s more), waits for every acknowledgement, presses
//     Stop and, at <step>, prints "@@ RECORDING <id> 12 0" and keeps running
//     until it is killed. Steps: "host" (the host has not answered the
//     stop), "final" (the host stopped, its last chunk file is written but
//     not announced yet);
//   session_restart_app <folder> <dev service address> after-stop
//     what a start after such a kill does: takes up the pending uploads and
//     the stored recording; a recording taken up (paused) is stopped; prints
//     "@@ TAKEN <id> <paused|pending>" and "@@ UPLOADED <id>" once the
//     service acknowledged its END;
//   session_restart_app <folder> <dev service address> pending
//     uploads the stored sessions whose END was queued, as the pending
//     uploads do after a restart, and prints "@@ UPLOADED <id>";
//   session_restart_app <folder> <dev service address> loop <from> <seconds> [<pause at s>]
//     on the system clock and in real time, for scripts/recording-loop:
//     resumes the stored session when there is one (else starts a new one),
//     plays <seconds> of the signal from sample <from>, pausing for two
//     seconds at <pause at s> when given, prints "@@ PRODUCED <samples>"
//     after every block, stops and prints "@@ UPLOADED <id>".
//
// Segment n is the n-th half second (one chunk file) of a position-coded
// signal, so the service can count its samples by position. The two lives
// run on fake clocks an hour apart.

#include "common/dev_service.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "core/live_activity/recording_coordinator.h"
#include "core/recording/acked_through_store.h"
#include "core/recording/controller_session_recorder.h"
#include "core/recording/recording_session_service.h"
#include "data/services/chunk_upload_manager.h"
#include "data/services/pending_upload_session_manager.h"
#include "position_code.h"
#include "recorder_test_support.h"
#include "support/event_bus.h"
#include "support/tasks.h"

using namespace norvo;
using namespace norvo::recorder_test;

namespace {

void mark(const std::string& line) {
  std::printf("@@ %s\n", line.c_str());
  std::fflush(stdout);
}

int fail(const std::string& why) {
  mark("FAILED " + why);
  return 2;
}

}  // namespace

constexpr int kSamplesPerBlock = norvo::recorder_test::ScriptedAudioHost::kBlockBytesMono / 2;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 4) return fail("usage");
  const QString base = QString::fromLocal8Bit(argv[1]);
  const QString address = QString::fromLocal8Bit(argv[2]);
  const std::string phase = argv[3];
  const bool firstEdge = phase == "first-edge";
  const bool first = phase == "first" || firstEdge;
  const bool loop = phase == "loop";
  const bool again = phase == "again";
  const bool stopPaused = phase == "stop-paused";
  const bool early = phase == "early";
  const bool secondBlocks = phase == "second-blocks";
  const bool stopInFlight = phase == "stop-inflight";
  const bool pendingOnly = phase == "pending";
  const bool stopStep = phase == "stop-step";
  const bool afterStop = phase == "after-stop";
  const std::string earlyStep = early && argc > 4 ? argv[4] : "";
  const int from = argc > 4 ? std::atoi(argv[4]) : 1;

  // Each life an hour after the one before.
  const int64_t hour = 3'600'000;
  FakeClock clock(1'700'000'000'000 + (first || early || stopInFlight || stopStep ? 0 : again ? hour : 2 * hour));
  if (!loop) setAppClock(&clock);

  qputenv("XDG_DATA_HOME", QFile::encodeName(base + "/data"));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(base + "/config"));
  qputenv("XDG_CACHE_HOME", QFile::encodeName(base + "/cache"));
  session_paths::setDocumentsDirOverride(base + "/docs");
  UploadQueueStorage::setLegacyDocumentsDir(base + "/legacy");
  testing::runTask(UploadQueueStorage::initialize());
  testing::runTask(SessionMetadataStorage::initialize());
  setRecordingPrefs(std::make_shared<upload_test::FilePrefs>(base + "/recording_prefs.json"));
  testing::runTask(AppModel::init(std::make_shared<PreferenceStore>(base + "/app_prefs.json"),
                                  std::make_shared<DataProtector>(base + "/key")));
  auto net = std::make_shared<testing::FakeNetworkState>();
  net->kinds = {ConnectionKind::wifi};
  auto transport = std::make_shared<testing::ScriptedTransport>();
  transport->status = 200;
  ConnectivityMonitor::setSharedNetworkState(net);
  ConnectivityMonitor::setTransport(transport);
  ConnectivityMonitor::setProbeUrl(QUrl("http://127.0.0.1:9/reachability"));

  // An early kill before the socket is up: the socket waits for a
  // connection that this life never gets.
  auto internet = std::make_shared<bool>(earlyStep != "socket");
  testing::useDevService(address, [internet]() -> QCoro::Task<bool> { co_return *internet; });
  LocalNotificationHandler::resetInstance(std::make_shared<NotedNotifications>());

  MessengerLink link;
  NativeAudioRecordingService::initialize(link.engineEnd());
  ScriptedAudioHost host(link.hostEnd());

  PendingUploadSessionManager pending;
  RecordingCoordinator coordinator;
  EventBus bus;
  RecordingSessionService service(ControllerSessionRecorder::factory(), pending, coordinator, bus);
  service.initialize();

  std::weak_ptr<VoiceNoteRecorderController> watched;
  auto controller = [&]() -> std::shared_ptr<VoiceNoteRecorderController> {
    if (auto r = std::dynamic_pointer_cast<ControllerSessionRecorder>(service.recorder())) watched = r->controller();
    return watched.lock();
  };
  auto connecting = [&] {
    auto c = controller();
    return c && c->wssController() && c->wssController()->wssState == VoiceWssStates::CONNECTING;
  };
  auto connected = [&] {
    auto c = controller();
    return c && c->wssController() && c->wssController()->isWebsocketConnected();
  };
  // Runs the loop until `done`, moving the fake clock on while something
  // waits on it, but never while a socket opens; bounded in real time.
  auto runUntil = [&](const std::function<bool()>& done) {
    if (loop) return testing::waitUntil(done, 300000);
    return testing::runUntilOnClock(done, clock, connecting);
  };
  auto run = [&](QCoro::Task<> task) {
    auto done = testing::startStep(std::move(task));
    return runUntil([done] { return *done; });
  };
  // The same in real time with the fake clock standing still: nothing that
  // waits on the clock can end meanwhile.
  auto runWithClockStill = [&](QCoro::Task<> task) {
    auto done = testing::startStep(std::move(task));
    return testing::waitUntil([done] { return *done; }, 60000);
  };
  // The longest real time a block's audio took from the host to its
  // acknowledgement by the service.
  int64_t ackLatencyMs = 0;
  auto playSegment = [&](int segment, bool awaitLastAcks = true) {
    for (int b = 0; b < ScriptedAudioHost::kBlocksPerChunk; ++b) {
      if (!runUntil([&] { return !connecting(); })) return false;
      clock.advance(100);
      const int block = (segment - 1) * ScriptedAudioHost::kBlocksPerChunk + b;
      QElapsedTimer acked;
      acked.start();
      host.playBlock(dev::positionCodedPcm(int64_t(block) * kSamplesPerBlock, kSamplesPerBlock));
      drainEvents(4);
      if (!awaitLastAcks && b + 1 == ScriptedAudioHost::kBlocksPerChunk) break;
      // Acknowledgements come back before the next block, as in real time.
      testing::waitUntil([&] { return !connected() || controller()->framesInFlight() == 0; }, 2000);
      if (controller() && controller()->framesActive()) ackLatencyMs = std::max<int64_t>(ackLatencyMs, acked.elapsed());
    }
    return true;
  };
  // A resumed session sends chunk files: acknowledged once its upload
  // manager holds none queued or awaiting an acknowledgement.
  auto settleChunkAcks = [&] {
    QElapsedTimer acked;
    acked.start();
    const bool settled = testing::waitUntil(
        [&] {
          auto c = controller();
          auto* m = c ? c->uploadManager() : nullptr;
          return m && m->queueSize() == 0 && m->inFlightCount() == 0;
        },
        60000);
    ackLatencyMs = std::max<int64_t>(ackLatencyMs, acked.elapsed());
    return settled;
  };
  // A plain kill comes at an arbitrary moment after the acknowledgements;
  // what the service acknowledged must be on disk within 50 ms of it.
  auto killableAfterAcks = [&](const std::string& sid, int played) {
    testing::waitUntil([] { return false; }, 50);
    mark("RECORDING " + sid + " " + std::to_string(played) + " " + std::to_string(ackLatencyMs));
    for (;;) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);  // until killed
  };
  // Before a kill or a stop every delivered frame is acknowledged, however
  // slowly a loaded machine answers: frames the service holds but has not
  // acknowledged yet are rightly sent again from their chunk files, so a
  // kill at such a moment repeats as much audio as the acknowledgements lag
  // behind. Waiting here keeps the repeat to what the mark's bookkeeping
  // itself allows: the last chunk file, whose tail no acknowledged frame
  // covers yet.
  auto settleAcks = [&] {
    return testing::waitUntil([&] { return controller() && controller()->framesInFlight() == 0; }, 60000);
  };
  // Waits (bounded) until the dev service holds session `sid` as ended: it
  // acknowledged its END.
  auto endedAtService = [&](const std::string& sid) {
    QNetworkAccessManager nam;
    auto ended = [&] {
      std::unique_ptr<QNetworkReply> reply(
          nam.get(QNetworkRequest(QUrl(address + "/dev/audio-stream/sessions/" + QString::fromStdString(sid)))));
      testing::waitUntil([&] { return reply->isFinished(); }, 5000);
      return QJsonDocument::fromJson(reply->readAll()).object().value("ended").toBool();
    };
    return testing::waitUntil(ended, 60000);
  };
  if (loop) {
    const int64_t fromSample = argc > 4 ? std::atoll(argv[4]) : 0;
    const int seconds = argc > 5 ? std::atoi(argv[5]) : 20;
    const int pauseAt = argc > 6 ? std::atoi(argv[6]) : -1;
    if (!run(service.checkForPendingRecording())) return fail("resume");
    if (service.state.value().sessionId()) {
      if (!run(service.resumeRecording())) return fail("resume recording");
    } else if (!run(service.startRecording(std::string("Loop")))) {
      return fail("start");
    }
    if (!runUntil([&] {
          return service.state.value().phase() == RecordingPhase::recording && host.recording && !host.paused;
        }))
      return fail("not recording");
    const std::string sid = *service.state.value().sessionId();
    mark("RECORDING " + sid);
    int64_t produced = fromSample;
    QElapsedTimer real;
    real.start();
    // One 0.1 s block every 100 ms of real time, as the host captures.
    for (int block = 0; block < seconds * 10; ++block) {
      if (block == pauseAt * 10) {
        if (!run(service.pauseRecording())) return fail("pause");
        testing::waitUntil([] { return false; }, 2000);
        if (!run(service.resumeRecording())) return fail("resume after pause");
        // The service resumes without waiting: blocks count only once the
        // host captures again.
        if (!runUntil([&] { return !host.paused && controller() && !controller()->isPaused; }))
          return fail("host not resumed");
      }
      host.playBlock(dev::positionCodedPcm(produced, kSamplesPerBlock));
      produced += kSamplesPerBlock;
      mark("PRODUCED " + std::to_string(produced));
      const int64_t due = real.elapsed() + 100;
      while (real.elapsed() < due) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (!run(service.stopRecording())) return fail("stop");
    if (!runUntil([&] { return service.lastUploadedSessionId.value() == sid; })) return fail("END not acknowledged");
    mark("UPLOADED " + sid);
    return 0;
  }

  if (early) {
    // The host answers the start only when told to, as a slow device does.
    host.holdNextCall("startRecording");
    startDetached(service.startRecording(std::string("Killed early")), "start");
    if (!testing::waitUntil([&] { return host.isHolding("startRecording"); }, 20000)) return fail("no start");
    const auto c = controller();
    const std::string sid = c ? c->sessionId().value_or("") : "";
    if (sid.empty()) return fail("no session id");
    UploadQueueStorage::flushForTesting();
    if (!SessionMetadataStorage::getSession(sid)) return fail("no session record before the capture");
    if (earlyStep == "record") {
      mark("RECORDING " + sid + " 0 0");
      for (;;) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);  // until killed
    }
    // The first block arrives with the host's answer, before any socket.
    host.releaseCall("startRecording");
    clock.advance(100);
    host.playBlock(dev::positionCodedPcm(0, kSamplesPerBlock));
    // It came with the answer, before the socket could be made (after the
    // answer and the record's commit).
    drainEvents(4);
    if (earlyStep == "socket") {
      mark("RECORDING " + sid + " 1 0");
      for (;;) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);  // until killed
    }
    if (!runUntil(connected)) return fail("socket");
    QElapsedTimer acked;
    acked.start();
    for (int block = 1; block < 3; ++block) {
      clock.advance(100);
      host.playBlock(dev::positionCodedPcm(int64_t(block) * kSamplesPerBlock, kSamplesPerBlock));
      drainEvents(4);
    }
    if (!testing::waitUntil([&] { return controller()->framesInFlight() == 0 && controller()->ackedThrough() > 0; },
                            20000))
      return fail("acknowledgements");
    if (!host.chunksWritten.empty()) return fail("a chunk file was written");
    mark("RECORDING " + sid + " 3 " + std::to_string(acked.elapsed()));
    for (;;) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);  // until killed
  }

  if (stopInFlight) {
    if (!run(service.startRecording(std::string("Stopped in flight")))) return fail("start");
    if (!runUntil([&] { return service.state.value().phase() == RecordingPhase::recording && connected(); }))
      return fail("not recording");
    const std::string sid = *service.state.value().sessionId();
    const auto recorder = controller();  // kept: the stop detaches it from the service
    QElapsedTimer real;
    real.start();
    for (int block = 0; block < 25; ++block) {
      clock.advance(100);
      host.playBlock(dev::positionCodedPcm(int64_t(block) * kSamplesPerBlock, kSamplesPerBlock));
      while (real.elapsed() < (block + 1) * 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // The clock stands still from here: the stop waits for the late
    // acknowledgements in real time.
    startDetached(service.stopRecording(), "stop");
    const int64_t stopAt = real.elapsed();
    while (real.elapsed() < stopAt + 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (recorder->framesInFlight() == 0) return fail("every frame acknowledged before the kill");
    mark("RECORDING " + sid + " 25 " + std::to_string(recorder->framesInFlight()));
    for (;;) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);  // until killed
  }

  if (stopStep) {
    const std::string step = argc > 4 ? argv[4] : "";
    if (step != "host" && step != "final") return fail("usage");
    if (!run(service.startRecording(std::string("Killed while stopping")))) return fail("start");
    if (!runUntil([&] { return service.state.value().phase() == RecordingPhase::recording && connected(); }))
      return fail("not recording");
    const std::string sid = *service.state.value().sessionId();
    for (int block = 0; block < 12; ++block) {
      clock.advance(100);
      host.playBlock(dev::positionCodedPcm(int64_t(block) * kSamplesPerBlock, kSamplesPerBlock));
      drainEvents(4);
    }
    if (!settleAcks()) return fail("acknowledgements");
    if (step == "host")
      host.holdNextCall("stopRecording");
    else
      host.holdFinalChunk = true;
    startDetached(service.stopRecording(), "stop");
    const bool atStep = testing::waitUntil(
        [&] {
          if (step == "host") return host.isHolding("stopRecording");
          return !host.recording && host.chunksWritten.size() == 3;
        },
        20000);
    if (!atStep) return fail("the stop did not reach its step");
    // The boxes write behind the GUI thread: the acknowledged mark and the
    // records staged in the last turns reach the disk a few milliseconds
    // later, and on a loaded machine the kill that follows the marker came
    // first, so one or both chunk files whose every frame was acknowledged
    // were sent again. That is the write-behind's own window, which any
    // kill right after an acknowledgement has; the kill here is meant at a
    // step of the stop, so the marker waits until what led to it is on disk.
    UploadQueueStorage::flushForTesting();
    mark("RECORDING " + sid + " 12 0");
    for (;;) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);  // until killed
  }

  if (afterStop) {
    if (!run(pending.initialize())) return fail("pending scan");
    if (!run(service.checkForPendingRecording())) return fail("resume");
    std::string sid;
    if (const auto resumed = service.state.value().sessionId()) {
      sid = *resumed;
      mark("TAKEN " + sid + " " + name(service.state.value().phase()));
      if (!runUntil(connected)) return fail("socket");
      if (!runWithClockStill(service.stopRecording())) return fail("stop");
    } else {
      if (pending.pendingSessions().empty()) return fail("nothing taken up");
      sid = pending.pendingSessions().front()->sessionId;
      mark("TAKEN " + sid + " pending");
      startDetached(pending.startSequentialUpload(), "pending upload");
    }
    if (!endedAtService(sid)) return fail("not uploaded");
    mark("UPLOADED " + sid);
    return 0;
  }

  if (pendingOnly) {
    if (!run(pending.initialize())) return fail("pending scan");
    if (pending.pendingSessions().empty()) return fail("no pending session");
    const std::string sid = pending.pendingSessions().front()->sessionId;
    startDetached(pending.startSequentialUpload(), "pending upload");
    if (!endedAtService(sid)) return fail("not uploaded");
    mark("UPLOADED " + sid);
    return 0;
  }

  if (first) {
    if (!run(service.startRecording(std::string("Survives a crash")))) return fail("start");
    if (!runUntil([&] { return service.state.value().phase() == RecordingPhase::recording && connected(); }))
      return fail("not recording");
    const std::string sid = *service.state.value().sessionId();
    if (firstEdge) {
      for (int s = 1; s <= 4; ++s)
        if (!playSegment(s)) return fail("play");
      if (!playSegment(5, false)) return fail("play");
      // The chunk file of segment 5 is announced and its record on disk;
      // the frames of its last block are still on their way.
      auto held = [&] {
        for (const auto& c : UploadQueueStorage::getChunksForSession(sid))
          if (c->chunkId == host.chunksWritten.back()) return true;
        return false;
      };
      if (!testing::waitUntil(held, 10000)) return fail("chunk 5 not held");
      if (controller()->framesInFlight() == 0) return fail("acknowledged before the kill");
      UploadQueueStorage::flushForTesting();
      mark("RECORDING " + sid + " 5 " + std::to_string(ackLatencyMs));
      // Said when the acknowledgements came before the kill did.
      bool said = false;
      for (;;) {  // until killed
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!said && controller() && controller()->framesInFlight() == 0) {
          said = true;
          mark("ACKED " + sid);
        }
      }
    }
    for (int s = 1; s <= 7; ++s)
      if (!playSegment(s)) return fail("play");
    if (!settleAcks()) return fail("acknowledgements");
    killableAfterAcks(sid, 7);
  }

  if (stopPaused) {
    if (!run(service.checkForPendingRecording())) return fail("resume");
    const auto sid = service.state.value().sessionId();
    if (!sid) return fail("nothing resumed");
    if (!runUntil(connected)) return fail("socket");
    if (service.state.value().phase() != RecordingPhase::paused) return fail("not paused");
    // From here on the product's clock stands still: a stop that waited for
    // a final chunk on it would never end.
    const int64_t before = clock.nowMs();
    if (!runWithClockStill(service.stopRecording())) return fail("stop waits on the clock");
    mark("STOPPED " + *sid + " " + std::to_string(clock.nowMs() - before));
    if (!testing::waitUntil([&] { return service.lastUploadedSessionId.value() == sid; }, 60000))
      return fail("END not acknowledged");
    mark("UPLOADED " + *sid);
    return 0;
  }

  if (!run(service.checkForPendingRecording())) return fail("resume");
  const auto sid = service.state.value().sessionId();
  if (!sid) return fail("nothing resumed");
  mark("RESUMED " + *sid + " " + name(service.state.value().phase()));
  if (!runUntil(connected)) return fail("socket");
  if (!run(service.resumeRecording())) return fail("resume recording");
  if (!runUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }))
    return fail("not recording after resume");
  if (secondBlocks) {
    for (int block = from; block < from + 20; ++block) {
      if (!runUntil([&] { return !connecting(); })) return fail("play");
      clock.advance(100);
      host.playBlock(dev::positionCodedPcm(int64_t(block) * kSamplesPerBlock, kSamplesPerBlock));
      drainEvents(4);
    }
  } else {
    for (int s = from; s < from + 4; ++s)
      if (!playSegment(s)) return fail("play");
  }
  if (!settleChunkAcks()) return fail("acknowledgements");
  if (again) killableAfterAcks(*sid, from + 3);
  // Every chunk is acknowledged and the last one whole, so the stop waits
  // for nothing on the clock: it and the END run in real time with the
  // clock standing still, which no real answer can then fall behind.
  if (!runWithClockStill(service.stopRecording())) return fail("stop");
  if (!testing::waitUntil([&] { return service.lastUploadedSessionId.value() == sid; }, 60000))
    return fail("END not acknowledged");
  mark("UPLOADED " + *sid);
  return 0;
}
