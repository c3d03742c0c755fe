// The tray popover in its main states, at the host's 320 x 480 panel.

#include "popover_scenes.h"

#include <QBuffer>
#include <QDateTime>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "presentation/panels/tray_popover/tray_popover_view.h"

namespace norvo::screenshots {

namespace {

// The panel's fixed logical size and corner radius: popover() resizes every TrayPopoverApp to 320
// x 480, and main.cpp cuts the grabbed picture to a 12-pixel rounded corner.
constexpr int kPopoverWidth = 320;
constexpr int kPopoverHeight = 480;
constexpr int kPopoverRadius = 12;
// One minute in milliseconds, so endMs = startMs + minutes * kMin; a 45-minute meeting ends
// 2,700,000 ms after it starts.
constexpr int64_t kMin = 60'000;

// Builds one meeting entry of the tray state map. A null link or type becomes a null
// EncodableValue rather than a string, and `ongoing` defaults to false.
EncodableMap meeting(const std::string& id, const std::string& title, int64_t startMs, int minutes,
                     const char* link, const char* type, EncodableList attendees, bool ongoing = false) {
  return EncodableMap{{"id", id},
                      {"title", title},
                      {"startMs", startMs},
                      {"endMs", startMs + minutes * kMin},
                      {"meetingLink", link ? EncodableValue(link) : EncodableValue()},
                      {"isOngoing", ongoing},
                      {"meetingType", type ? EncodableValue(type) : EncodableValue()},
                      {"attendees", std::move(attendees)}};
}

// Paints a 64 x 64 icon and returns it as PNG bytes for the iconPng field of activeCallApps.
EncodableValue::Bytes appIcon() {
  // A made-up meeting app's icon: a violet rounded square with a white dot.
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x7C, 0x3A, 0xED));
    p.drawRoundedRect(QRectF(0, 0, 64, 64), 14, 14);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(20, 20, 24, 24));
  }
  // The painter lives in its own block above, so painting has finished before the image is encoded
  // here.
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // Copies the encoded bytes out of the QByteArray into the byte vector an EncodableValue holds.
  return EncodableValue::Bytes(data.begin(), data.end());
}

// A working morning: 10:12 on the clock's day, local time.
int64_t morning(FakeClock& clock) {
  // The fake clock's date is taken in local time and its time of day is replaced with 10:12. The
  // same instant can fall on a different date in another time zone, so the day shown depends on
  // where the tool runs.
  const QDateTime day = QDateTime::fromMSecsSinceEpoch(clock.nowMs());
  return QDateTime(day.date(), QTime(10, 12)).toMSecsSinceEpoch();
}

// The tray state map of a signed-in user with a day of meetings.
EncodableMap dayState(int64_t now, bool nextOngoing) {
  // Every meeting time is built on the date of `now`. With morning()'s 10:12, m1 either starts at
  // 10:30, 18 minutes ahead, or, when ongoing, started at 10:00 and runs until 10:45.
  const QDate today = QDateTime::fromMSecsSinceEpoch(now).date();
  auto at = [](QDate d, int h, int m) { return QDateTime(d, QTime(h, m)).toMSecsSinceEpoch(); };
  EncodableMap next = nextOngoing
                          ? meeting("m1", "Weekly product sync", at(today, 10, 0), 45, "https://meet.example.test/m1",
                                    "Google Meet", EncodableList{"Ana", "Ben", "Chloé"}, true)
                          : meeting("m1", "Weekly product sync", at(today, 10, 30), 45, "https://meet.example.test/m1",
                                    "Google Meet", EncodableList{"Ana", "Ben", "Chloé"});
  // The first entry of today is the same map as `next`, so both fields describe one meeting.
  EncodableList todayList{
      next,
      meeting("m2", "Design review: onboarding flow and the new recording pill", at(today, 11, 30), 45,
              "https://zoom.example.test/j/2", "Zoom", EncodableList{"Dana", "Eli", "Fay", "Gus", "Hana"}),
      meeting("m3", "1:1 with Priya", at(today, 14, 0), 30, nullptr, nullptr, EncodableList{"Priya"}),
  };
  EncodableList tomorrow{meeting("m4", "Quarterly planning", at(today.addDays(1), 9, 0), 90,
                                 "https://teams.example.test/m4", "Teams meeting",
                                 EncodableList{"Ivo", "Jun", "Kai", "Lea"})};
  // Later holds meetings three and five days out. m6 has no link, no type and no attendees, so the
  // list also shows an entry without them.
  EncodableList later{meeting("m5", "Customer call — Hartwell & Co", at(today.addDays(3), 16, 0), 60,
                              "https://zoom.example.test/j/5", "Zoom", EncodableList{"Mo"}),
                      meeting("m6", "Offsite prep", at(today.addDays(5), 13, 0), 120, nullptr, nullptr,
                              EncodableList{})};
  // The whole state goes out in one setState call. The recording fields are null here, and
  // recordingState() overwrites them.
  return EncodableMap{{"isAuthenticated", true},
                      {"isRecording", false},
                      {"isPaused", false},
                      {"recordingStartedAtMs", nullptr},
                      {"recordingPausedElapsedSeconds", nullptr},
                      {"today", todayList},
                      {"tomorrow", tomorrow},
                      {"later", later},
                      {"next", next},
                      {"appVersion", "1.4.2"},
                      {"isPillVisible", false},
                      {"isMainWindowVisible", false},
                      {"disclosurePhase", "idle"},
                      {"disclosureClipEndsAtMs", nullptr},
                      {"activeCallApps", EncodableList{}}};
}

using StateOf = std::function<EncodableMap(int64_t nowMs)>;

// Wraps a state builder into a Scene. Each build first moves the fake clock to 10:12, so `state`
// receives that moment as nowMs. The optional `after` runs last, once the state and level calls
// are delivered, to click or scroll the finished view.
Scene popover(const QString& name, StateOf state, std::function<void(QWidget*, SceneHost&)> after = {}) {
  return {name, kPopoverRadius, [state = std::move(state), after = std::move(after)](SceneHost& host) -> QWidget* {
            host.clock().setWallMs(morning(host.clock()));
            // The view is created on the engine end before any call is sent on its channel.
            auto* app = new tray_popover::TrayPopoverApp(host.engineEnd());
            app->resize(kPopoverWidth, kPopoverHeight);
            host.send(kTrayPopoverChannel, "setState", state(host.clock().nowMs()));
            // A voice at the microphone: the bars rise and fall.
            for (double level : {0.35, 0.8, 0.5, 0.95, 0.6, 0.3}) {
              // Each level is delivered and then 120 ms of fake time pass, so the six levels span
              // 720 ms before the closing 100 ms.
              host.send(kTrayPopoverChannel, "level", EncodableMap{{"level", level}});
              host.advance(120);
            }
            host.advance(100);  // the last move of the bars ends
            if (after) after(app, host);
            return app;
          }};
}

// Starts from the day with the first meeting ongoing and marks a recording that started 12 min 48
// s ago, which is 768,000 ms before now. When paused, 768 elapsed seconds are stored as well;
// otherwise that field stays null.
EncodableMap recordingState(int64_t now, bool paused) {
  EncodableMap m = dayState(now, true);
  m.set("isRecording", true);
  m.set("isPaused", paused);
  m.set("recordingStartedAtMs", now - (12 * 60 + 48) * 1000);
  m.set("recordingPausedElapsedSeconds", paused ? EncodableValue(int64_t{12 * 60 + 48}) : EncodableValue());
  // One active call app, carrying the painted icon as PNG bytes.
  m.set("activeCallApps", EncodableList{EncodableMap{{"bundleId", "chime.exe"}, {"appName", "Chime Meetings"},
                                                     {"iconPng", appIcon()}}});
  return m;
}

}  // namespace

// main.cpp renders the scenes in this order and prints each path in turn.
std::vector<Scene> trayPopoverScenes() {
  return {
      popover(QStringLiteral("popover-idle"), [](int64_t now) { return dayState(now, false); }),
      popover(QStringLiteral("popover-recording"), [](int64_t now) { return recordingState(now, false); }),
      popover(QStringLiteral("popover-paused"), [](int64_t now) { return recordingState(now, true); }),
      popover(QStringLiteral("popover-discard-confirm"), [](int64_t now) { return recordingState(now, false); },
              [](QWidget* app, SceneHost& host) {
                // If the button is not found, the scene is still saved, only without the
                // confirmation.
                QWidget* discard = app->findChild<QWidget*>(QStringLiteral("discardButton"));
                if (!discard) return;
                // A press and a release at (15, 15) in the button's own coordinates are sent
                // straight to it as a click. The release reports no buttons still held.
                QMouseEvent press(QEvent::MouseButtonPress, QPointF(15, 15), discard->mapToGlobal(QPointF(15, 15)),
                                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
                QMouseEvent release(QEvent::MouseButtonRelease, QPointF(15, 15), discard->mapToGlobal(QPointF(15, 15)),
                                    Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
                QCoreApplication::sendEvent(discard, &press);
                QCoreApplication::sendEvent(discard, &release);
                // No time passes here; the call only delivers what the click queued.
                host.advance(0);
              }),
      // The foot of the list: the later group, "+ n more" and the quit row.
      popover(QStringLiteral("popover-idle-scrolled"), [](int64_t now) { return dayState(now, false); },
              [](QWidget* app, SceneHost& host) {
                // Laid out first: a scroll area has no range before it is shown.
                app->setAttribute(Qt::WA_DontShowOnScreen);
                app->show();
                settle();
                // If the scroll area is not found, the list is drawn from its top.
                if (auto* scroll = app->findChild<QScrollArea*>(QStringLiteral("popoverScroll")))
                  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                // Delivers what the scroll queued without moving the clock.
                host.advance(0);
              }),
      popover(QStringLiteral("popover-signed-out"),
              [](int64_t) { return EncodableMap{{"isAuthenticated", false}, {"appVersion", "1.4.2"}}; }),
  };
}

}  // namespace norvo::screenshots
