/*
 * Drives one disclosure run per recording start. A run publishes preparing, asks for consent only
 * about the first capturing app whose mute the host supports, and then either blocks or records
 * the answer and starts capture. The answer travels through the member completer: a detached relay
 * task completes it with the gateway's answer, and close can complete it with no, so the run does
 * not wait forever. repairPendingMarker separately mutes again the apps a stored marker names and
 * then notifies the user.
 */
#include "core/recording/disclosure/recording_disclosure_cubit.h"

#include "core/recording/disclosure/local_announcement_player.h"
#include "core/recording/disclosure/system_notice_notifier.h"
#include "core/recording/ports.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "ui_kit/app_strings.h"

namespace norvo {
namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // Separates parts with a comma and space, so {"a","b"} gives "a, b" and an empty list gives an
  // empty string.
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Relays the gateway's answer. A question that fails is one nobody can
// answer: it counts as no rather than leaving the run waiting.
QCoro::Task<> relayConsent(Completer<ConsentAnswer> answer) {
  // Starts as no, so a question that throws leaves no as the answer passed on.
  ConsentAnswer given = ConsentAnswer::no;
  try {
    auto prompt = RecordingPorts::meetingDetection().promptInformedConsent();
    given = co_await std::move(prompt);
  } catch (const std::exception& e) {
    logLine(std::string("🔈 Disclosure: consent question failed: ") + e.what());
  }
  answer.complete(given);
}

}  // namespace

RecordingDisclosureCubit::RecordingDisclosureCubit(FriendlyName friendlyName,
                                                   std::shared_ptr<LocalAnnouncementPlayer> localPlayer,
                                                   std::shared_ptr<UnmuteMarkerStore> markers,
                                                   MuteController& muteController,
                                                   std::shared_ptr<AnnouncementPlayer> player,
                                                   std::shared_ptr<MicRouter> router)
    : StateHolder<DisclosureState>(DisclosureState::idle(), StateDelivery::queued),
      _friendlyName(std::move(friendlyName)),
      _localPlayer(std::move(localPlayer)),
      _markers(std::move(markers)),
      _mute(muteController),
      _player(std::move(player)),
      _router(std::move(router)) {}

QCoro::Task<DisclosureOutcome> RecordingDisclosureCubit::run(std::vector<std::string> capturingApps,
                                                             Callback /*discardRecording*/, Callback startCapture) {
  // Resets the per-run fields before preparing is published, so a cancel request from an earlier
  // run does not carry over.
  _cancelRequested = false;
  _activePlayer.reset();
  const QDateTime startedAt = appClock().nowLocal();
  emitState(DisclosureState::preparing());

  // The loop returns at the first supported app, so later apps are never asked about. For example,
  // with {"a","b"} where only b is supported, b is the app asked about.
  for (const auto& app : capturingApps) {
    if (!_mute.supports(app)) continue;
    auto confirm = _confirmOrBlock(app, startedAt, std::move(startCapture));
    co_return co_await std::move(confirm);
  }

  // No supported app was found: the record says no method was used. The state is rebuilt from
  // idle, so no app or block reason from an earlier run remains.
  auto record = std::make_shared<DisclosureRecord>();
  record->method = DisclosureMethod::none;
  record->startedAt = startedAt;
  DisclosureState done = DisclosureState::idle();
  done.phase = DisclosurePhase::done;
  done.record = record;
  emitState(done);
  // Capture starts only after the done state is emitted, and an exception from it propagates out
  // of run.
  auto start = startCapture();
  co_await std::move(start);
  co_return DisclosureOutcome::proceed;
}

QCoro::Task<DisclosureOutcome> RecordingDisclosureCubit::_confirmOrBlock(std::string appId, QDateTime startedAt,
                                                                         Callback startCapture) {
  DisclosureStateChanges confirming;
  confirming.phase = DisclosurePhase::confirming;
  confirming.appId = appId;
  // Builds on the current state, preparing at this point, and names the app being asked about.
  emitState(state().copyWith(confirming));
  auto ask = _askConsent();
  const ConsentAnswer answer = co_await std::move(ask);
  // After close no state may be published, so a closed flow returns blocked without emitting. This
  // also covers the no that close itself supplies.
  if (isClosed()) co_return DisclosureOutcome::blocked;
  // Both yes and noNeed let the recording go ahead, and the given answer is kept in the record.
  if (answer == ConsentAnswer::no) {
    _block(appId, DisclosureBlockReason::consentDeclined);
    co_return DisclosureOutcome::blocked;
  }
  auto record = std::make_shared<DisclosureRecord>();
  record->method = DisclosureMethod::userConfirmedInformed;
  record->app = appId;
  record->apps = {appId};
  record->startedAt = startedAt;
  record->consentAnswer = answer;
  DisclosureStateChanges done;
  done.phase = DisclosurePhase::done;
  done.record = record;
  // copyWith keeps the confirming app id, so the done state still names the app.
  emitState(state().copyWith(done));
  auto start = startCapture();
  co_await std::move(start);
  co_return DisclosureOutcome::proceed;
}

QCoro::Task<ConsentAnswer> RecordingDisclosureCubit::_askConsent() {
  // Its own completer, so that closing the flow can end the wait too.
  _consent.emplace();
  auto answer = _consent->future();
  // The relay runs detached, so the run awaits only the completer, which either the relay or close
  // can complete.
  startDetached(relayConsent(*_consent), "consent question");
  const ConsentAnswer given = co_await std::move(answer);
  co_return given;
}

void RecordingDisclosureCubit::_block(const std::string& appId, DisclosureBlockReason reason) {
  DisclosureStateChanges blocked;
  blocked.phase = DisclosurePhase::blocked;
  blocked.appId = appId;
  blocked.blockReason = reason;
  emitState(state().copyWith(blocked));
}

QCoro::Task<> RecordingDisclosureCubit::cancel() {
  // Outside the busy phases there is nothing to cancel. Otherwise the flag is set, and a player is
  // stopped only if one is active.
  if (!state().isBusy()) co_return;
  _cancelRequested = true;
  if (auto player = _activePlayer) {
    auto stop = player->cancel();
    co_await std::move(stop);
  }
}

QCoro::Task<> RecordingDisclosureCubit::dismissCritical() {
  // Only the spoken-notice path reaches the critical phase, and it is not
  // built here: there is never a critical notice to resolve.
  co_return;
}

QCoro::Task<> RecordingDisclosureCubit::_releaseRoute() {
  // The flag is cleared before awaiting restore, so a second call during that wait does not
  // restore twice.
  if (!_routeHeld) co_return;
  _routeHeld = false;
  auto restore = _router->restore();
  co_await std::move(restore);
}

QCoro::Task<> RecordingDisclosureCubit::repairPendingMarker() {
  auto pendingTask = _markers->pending();
  const auto marker = co_await std::move(pendingTask);
  if (!marker) co_return;
  logLine("Disclosure: repairing unrestored unmute for " + joined(marker->apps));
  std::vector<std::string> failed;
  for (const auto& app : marker->apps) {
    // Each app is muted in turn, and any app whose mute returns false is collected for the
    // critical notice.
    auto mute = _mute.setMuted(app, true);
    if (!co_await std::move(mute)) failed.push_back(app);
  }
  // The marker is cleared even when some mutes failed, so each marker gets a single repair
  // attempt.
  auto clear = _markers->clear();
  co_await std::move(clear);
  auto names = [this](const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    // Without a friendly-name function, the raw app id is shown.
    for (const auto& id : ids) out.push_back(_friendlyName ? _friendlyName(id) : id);
    return joined(out);
  };
  // Any failure gives a critical notice naming only the failed apps. Otherwise a plain notice
  // names every repaired app.
  if (!failed.empty()) {
    auto critical = SystemNoticeNotifier::critical(AppStrings::disclosure_critical_body(names(failed)));
    co_await std::move(critical);
  } else {
    auto notice = SystemNoticeNotifier::notice(AppStrings::disclosure_repaired_body(names(marker->apps)));
    co_await std::move(notice);
  }
}

void RecordingDisclosureCubit::close() {
  // The base close runs first, so no state follows. Then an open consent wait is answered no, and
  // complete returning true means a wait was still open and has now ended.
  StateHolder<DisclosureState>::close();
  if (_consent && _consent->complete(ConsentAnswer::no))
    logLine("🔈 Disclosure: consent question given up, the flow was closed");
}

}  // namespace norvo
