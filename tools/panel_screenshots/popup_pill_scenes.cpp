// The meeting popup and the recording pill in their main states.

#include "popup_pill_scenes.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "core/desktop/panels/meeting_detected_popup_bridge.h"
#include "core/desktop/panels/recording_pill_bridge.h"
#include "presentation/panels/meeting_popup/meeting_detected_popup_view.h"
#include "panels/pill_popups.h"
#include "presentation/panels/recording_pill/recording_pill_view.h"

namespace norvo::screenshots {

namespace {

// The popup as the host shows it: the card's reported height plus 2.
Scene popup(const QString& name, EncodableMap state) {
  // Radius 14. The view is first given a height of 200 so it can lay out. After setState, the
  // height the view reported back decides its final size: a report of 180 gives 182. With no
  // report, or a height that is not a double, the 200 stays, giving 202.
  return {name, 14, [state = std::move(state)](SceneHost& host) -> QWidget* {
            auto* view = new MeetingDetectedPopupView(std::make_shared<MeetingDetectedPopupBridge>(host.engineEnd()));
            view->resize(kMeetingPopupWidth, 200);
            host.send(kMeetingPopupBridgeChannel, "setState", state);
            // last() searches this channel's recorded calls newest first, so the most recent
            // reportHeight wins.
            const EncodableValue reported = host.last(kMeetingPopupBridgeChannel, "reportHeight");
            const auto* height = reported.field("height");
            const int h = height && height->is<double>() ? static_cast<int>(height->get<double>()) : 200;
            view->resize(kMeetingPopupWidth, h + 2);
            return view;
          }};
}

// Paints a 64 x 64 icon, a rounded body with a four-point lens beside it, and returns it as PNG
// bytes for activeCallIconPng.
EncodableValue::Bytes callIcon() {
  // A made-up meeting app's icon: a blue rounded square with a white camera.
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x2D, 0x8C, 0xFF));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0, 0, 64, 64), 14, 14);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(14, 22, 26, 20), 5, 5);
    QPainterPath lens;
    lens.moveTo(42, 28);
    lens.lineTo(52, 22);
    lens.lineTo(52, 42);
    lens.lineTo(42, 36);
    lens.closeSubpath();
    p.drawPath(lens);
  }
  // The painter's block has closed, so the image is complete before it is encoded as PNG.
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return EncodableValue::Bytes(data.begin(), data.end());
}

// The pill at the height the host gives its state, with the host's levels.
Scene pill(const QString& name, std::function<EncodableMap(int64_t nowMs)> state, std::vector<double> levels = {}) {
  // Radius 28. The bridge and the view both read the host's fake clock, so the times in the state
  // map are measured against the same now.
  return {name, 28, [state = std::move(state), levels = std::move(levels)](SceneHost& host) -> QWidget* {
            auto bridge = std::make_shared<RecordingPillBridge>(host.engineEnd(), host.clock());
            auto* view = new RecordingPillView(bridge, host.clock());
            const EncodableMap map = state(host.clock().nowMs());
            host.send(kRecordingPillBridgeChannel, "setState", map);
            // The bridge's snapshot, already updated by the setState just delivered, decides the
            // height: a recording whose disclosure is not busy gets 214, and every other state
            // gets 150.
            const auto& s = bridge->snapshot.value();
            view->resize(kRecordingPillWidth, s.isRecording && !s.disclosureBusy() ? 214 : 150);
            // Each amplitude is followed by 100 ms of fake time. A scene with no levels only waits
            // the closing 150 ms.
            for (double level : levels) {
              host.send(kRecordingPillBridgeChannel, "amplitude", EncodableMap{{"level", level}});
              host.advance(100);
            }
            host.advance(150);  // the last bar's animation ends
            return view;
          }};
}

}  // namespace

// Each map is the popup's full state, sent once through setState; the popup's height comes from
// its own report.
std::vector<Scene> meetingPopupScenes() {
  return {
      popup("meeting-popup-detected", {{"bundleId", "zoom.exe"},
                                       {"appName", "Zoom"},
                                       {"showButton", true},
                                       {"title", "Meeting Detected"},
                                       {"bigText", "Zoom"},
                                       {"buttonLabel", "Record Audio"}}),
      popup("meeting-popup-consent-sticky",
            {{"appName", ""},
             {"showButton", true},
             {"title", "Recording notice"},
             {"subtitle", "Have you informed all participants that you're being recorded?"},
             {"buttonLabel", "Yes"},
             {"secondaryButtonLabel", "Not needed"},
             {"primaryActionId", "DISCLOSURE_CONSENT_YES"},
             {"secondaryActionId", "DISCLOSURE_CONSENT_NO_NEED"},
             {"tertiaryButtonLabel", "No"},
             {"tertiaryActionId", "DISCLOSURE_CONSENT_NO"}}),
      popup("meeting-popup-switch-recording",
            {{"appName", "Microsoft Teams"},
             {"showButton", true},
             {"title", "New meeting detected"},
             {"subtitle", "You're currently recording."},
             {"bigText", "Microsoft Teams"},
             {"buttonLabel", "End recording"},
             {"secondaryButtonLabel", "End recording & start new recording"},
             {"primaryActionId", "END_RECORDING"},
             {"secondaryActionId", "END_AND_START_RECORDING"}}),
      popup("meeting-popup-ten-minutes",
            {{"appName", ""},
             {"showButton", false},
             {"title", "Meeting starting in 10 min"},
             {"subtitle", "10:30 AM"},
             {"bigText", "Quarterly planning review with the product and design teams"}}),
  };
}

std::vector<Scene> recordingPillScenes() {
  return {
      pill("recording-pill-compact-idle", [](int64_t) { return EncodableMap{{"isRecording", false}}; }),
      pill("recording-pill-compact-call", [](int64_t) {
        // Only the call fields are sent and isRecording is left out.
        return EncodableMap{{"activeCallBundleId", "zoom.exe"}, {"activeCallAppName", "Zoom"},
                            {"activeCallIconPng", callIcon()}};
      }),
      pill("recording-pill-compact-announcing",
           [](int64_t now) {
             // The announcement clip ends 2.2 s after the scene's now.
             return EncodableMap{{"isRecording", true}, {"disclosurePhase", "announcing"},
                                 {"disclosureClipEndsAtMs", now + 2200}, {"compactLayout", true}};
           }),
      pill("recording-pill-full-recording",
           [](int64_t now) {
             // Started 754,000 ms ago, which is 12 min 34 s of recording.
             return EncodableMap{{"isRecording", true}, {"recordingStartedAtMs", now - 754'000},
                                 {"disclosurePhase", "done"}};
           },
           {0.04, 0.11, 0.19, 0.07, 0.14}),
      pill("recording-pill-full-paused", [](int64_t now) {
        // Paused after 1,261 s, which is 21 min 1 s; the start time and the stored elapsed seconds
        // give the same span.
        return EncodableMap{{"isRecording", true}, {"isPaused", true}, {"recordingStartedAtMs", now - 1'261'000},
                            {"recordingPausedElapsedSeconds", 1261}};
      }),
      pill("recording-pill-full-live", [](int64_t now) {
        // A recording 95 s old, in the critical disclosure phase.
        return EncodableMap{{"isRecording", true}, {"recordingStartedAtMs", now - 95'000},
                            {"disclosurePhase", "critical"}};
      }, {0.09, 0.16, 0.05, 0.12, 0.2}),
  };
}

namespace {

// A host popup with the strings the host shows when the app sent none, at
// the screen's scale.
Scene pillPopup(const QString& name, PillPopup::Kind kind, PillPopup::Texts texts) {
  // Radius 12; the host goes unused because the popup takes no channel. The dpi is 96 times the
  // app's pixel ratio, so 144 at a scale of 1.5. The two callbacks do nothing.
  return {name, 12, [kind, texts](SceneHost&) -> QWidget* {
            const double dpi = 96.0 * qApp->devicePixelRatio();
            auto* popup = new PillPopup(kind, texts, dpi, [] {}, [] {});
            // The popup reports a physical size; dividing it by its ratio gives the logical size
            // to resize to. With a ratio of 1.5, 480 physical pixels become 320.
            popup->resize((QSizeF(popup->PhysicalSize()) / popup->Ratio()).toSize());
            return popup;
          }};
}

}  // namespace

// The toast passes empty values for the last two texts, which the confirmation fills with its
// Cancel and Discard labels.
std::vector<Scene> pillPopupScenes() {
  return {
      pillPopup("pill-completion-toast", PillPopup::Kind::toast,
                {QStringLiteral("Recording complete"),
                 QStringLiteral("Generating insights \u2014 we'll notify you when they're ready."), {}, {}}),
      pillPopup("pill-discard-confirmation", PillPopup::Kind::confirmation,
                {QStringLiteral("Discard this recording?"),
                 QStringLiteral("The audio recorded so far will be permanently lost."), QStringLiteral("Cancel"),
                 QStringLiteral("Discard")}),
  };
}

}  // namespace norvo::screenshots
