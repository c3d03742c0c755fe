/*
 * Builds the tray popover's widgets from the bridge's snapshot and rebuilds the body whenever the
 * snapshot changes. TrayPopoverApp owns the bridge and the view. On each change, TrayPopoverView
 * retires every body widget except the recording section and lays the rows out again in a fixed
 * order. RecordingSection holds the one piece of state that must survive these rebuilds, the
 * discard confirmation, and replaces its own content only when the section's kind changes. A
 * one-second timer refreshes every PopoverText that has a source, so clocks and captions move
 * between snapshots, and taps become action keys sent through the bridge.
 */
#include "presentation/panels/tray_popover/tray_popover_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/app_env.h"
#include "presentation/panels/common/panel_paint.h"
#include "presentation/panels/tray_popover/tray_popover_widgets.h"

namespace norvo::tray_popover {

namespace {

constexpr int kClockMs = 1000;

// Takes a widget off the screen at once and frees it once the event that
// may be running inside it (a tap on a button being replaced) has returned.
void retire(QWidget* widget) {
  // Null is accepted, so callers can pass pointers that were never set.
  if (!widget) return;
  widget->hide();
  // Unparenting removes it from its parent's children at once, so findChildren in later refreshes
  // and rebuilds no longer finds it.
  widget->setParent(nullptr);
  widget->deleteLater();
}

Spacer* divider(QWidget* parent) { return new Spacer(QStringLiteral("divider"), 9, colors::kDivider, 12, parent); }

}  // namespace

// ---------------------------------------------------------------- RecordingSection

RecordingSection::RecordingSection(TrayPopoverBridge& bridge, QWidget* parent)
    : QWidget(parent), bridge_(bridge) {
  setObjectName(QStringLiteral("recordingSection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

void RecordingSection::setSnapshot(const TrayPopoverSnapshot& snapshot) {
  snapshot_ = snapshot;
  // A confirmation belongs to the recording it was asked for: once no
  // recording runs it must not come back over the next one.
  if (!snapshot_.isRecording) confirming_discard_ = false;
  // Always rebuilds; rebuild decides between updating in place and making new content.
  rebuild();
}

void RecordingSection::setConfirming(bool confirming) {
  confirming_discard_ = confirming;
  rebuild();
}

void RecordingSection::rebuild() {
  const RecordingSectionKind kind = _recordingSectionFor(snapshot_, confirming_discard_);
  // For the same kind as before, the widgets stay and only the card's pause state and the texts
  // are updated, so a snapshot that changes nothing visible recreates nothing. built_ makes the
  // first call build even though kind_ starts as hidden.
  if (built_ && kind == kind_) {
    if (kind == RecordingSectionKind::card) updateCard();
    for (auto* text : findChildren<PopoverText*>()) text->refresh();
    return;
  }
  built_ = true;
  kind_ = kind;
  // The old content goes first. bars_ and pause_ lived inside it, so they are cleared along with
  // it.
  retire(content_);
  content_ = nullptr;
  bars_ = nullptr;
  pause_ = nullptr;
  // These taps send their key without keepOpen, unlike pause and resume in updateCard.
  auto sendKey = [this](const std::string& key) { bridge_.sendAction(key); };
  switch (kind) {
    case RecordingSectionKind::critical: {
      auto* row = new MenuRow(QStringLiteral("Not re-muted \u2014 you are live"), colors::kRed, this);
      row->setObjectName(QStringLiteral("criticalRow"));
      row->setOnTap([sendKey] { sendKey("dismiss_disclosure_critical"); });
      content_ = row;
      break;
    }
    case RecordingSectionKind::notice: {
      auto* row = new MenuRow(QString(), colors::kRed, this);
      row->setObjectName(QStringLiteral("noticeRow"));
      // The notice text is pulled again on each refresh, so the seconds count down between
      // snapshots.
      row->label()->setSource([this] { return _noticeText(snapshot_, appClock().nowMs()); });
      row->setOnTap([sendKey] { sendKey("cancel_announcement"); });
      content_ = row;
      break;
    }
    case RecordingSectionKind::startRecording: {
      auto* row = new MenuRow(QStringLiteral("Start recording"), colors::kRed, this);
      row->setObjectName(QStringLiteral("startRecordingRow"));
      row->setOnTap([sendKey] { sendKey("start_recording"); });
      content_ = row;
      break;
    }
    case RecordingSectionKind::hidden:
      break;
    case RecordingSectionKind::confirmDiscard:
      content_ = buildConfirmCard();
      break;
    case RecordingSectionKind::card:
      content_ = buildCard();
      // buildCard leaves out the pause or resume button; updateCard adds it.
      updateCard();
      break;
  }
  if (content_) layout()->addWidget(content_);
  // Takes no space at all while the pill or the main window shows the recording.
  setVisible(content_ != nullptr);
}

QWidget* RecordingSection::buildCard() {
  auto* card = new CardFrame(QStringLiteral("recordingCard"), this);
  // 48 px of visible card plus the 6 px that CardFrame leaves unpainted above and below.
  card->setFixedHeight(48 + 12);
  auto* layout = new QHBoxLayout(card);
  // The 8 on each side is the strip CardFrame leaves unpainted; the bars start 14 px and the
  // buttons end 9 px inside the visible card.
  layout->setContentsMargins(8 + 14, 6, 8 + 9, 6);
  layout->setSpacing(6);
  // The bars listen to the bridge's level directly rather than to snapshots.
  bars_ = new PopoverLevelBars(bridge_.level, snapshot_.isPaused, card);
  layout->addWidget(bars_, 0, Qt::AlignVCenter);
  layout->addSpacing(6);
  auto* elapsed = new PopoverText(QStringLiteral("elapsedTime"), panels::panelFont(16, QFont::DemiBold), colors::kText, card);
  elapsed->setTabular(true);
  elapsed->setSource([this] { return _formattedElapsed(snapshot_, appClock().nowMs()); });
  layout->addWidget(elapsed, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  // The pause button goes before "finish": updateCard swaps it with resume.
  auto* finish = new PopoverRoundButton(QStringLiteral("finishButton"), QStringLiteral("check"),
                                     QStringLiteral("Finish & save"), colors::kRed, card);
  finish->setOnTap([this] { bridge_.sendAction("stop_recording"); });
  layout->addWidget(finish, 0, Qt::AlignVCenter);
  auto* discard = new PopoverRoundButton(QStringLiteral("discardButton"), QStringLiteral("bin"),
                                      QStringLiteral("Discard recording"), std::nullopt, card);
  // This only switches the section to the confirmation; nothing is sent until the user confirms.
  discard->setOnTap([this] { setConfirming(true); });
  layout->addWidget(discard, 0, Qt::AlignVCenter);
  return card;
}

void RecordingSection::updateCard() {
  const bool paused = snapshot_.isPaused;
  // The bars follow the pause state on every update, even when the button does not need to change.
  if (bars_) bars_->setPaused(paused);
  // The button already matches the state, so nothing is swapped.
  if (pause_ && pause_shows_resume_ == paused) return;
  auto* layout = static_cast<QHBoxLayout*>(content_->layout());
  // With no button yet, the card's layout holds bars, spacing, elapsed, stretch, finish and
  // discard. count() − 2 = 4 is finish's slot, so the new button lands just before it. When
  // swapping, the old button's own slot is reused.
  int index = pause_ ? layout->indexOf(pause_) : layout->count() - 2;
  // The old button is retired rather than deleted, since the tap that led here may still be
  // running inside it.
  retire(pause_);
  pause_ = paused ? new PopoverRoundButton(QStringLiteral("resumeButton"), QStringLiteral("play"),
                                        QStringLiteral("Resume recording"), std::nullopt, content_)
                  : new PopoverRoundButton(QStringLiteral("pauseButton"), QStringLiteral("pause"),
                                        QStringLiteral("Pause recording"), std::nullopt, content_);
  pause_shows_resume_ = paused;
  // Pause and resume keep the popover open: the user sees the card change.
  const std::string key = paused ? "resume_recording" : "pause_recording";
  // The key is captured by value so the handler can outlive this call.
  pause_->setOnTap([this, key] { bridge_.sendAction(key, /*keepOpen=*/true); });
  layout->insertWidget(index, pause_, 0, Qt::AlignVCenter);
}

QWidget* RecordingSection::buildConfirmCard() {
  auto* card = new CardFrame(QStringLiteral("discardConfirmCard"), this);
  auto* layout = new QVBoxLayout(card);
  // 8 px of unpainted edge plus 14 inside horizontally; 6 plus 12 vertically.
  layout->setContentsMargins(8 + 14, 6 + 12, 8 + 14, 6 + 12);
  layout->setSpacing(4);
  auto* title = new PopoverText(QStringLiteral("discardConfirmTitle"), panels::panelFont(13.5, QFont::DemiBold), colors::kText, card);
  title->setText(QStringLiteral("Discard this recording?"));
  layout->addWidget(title);
  auto* body = new PopoverText(QStringLiteral("discardConfirmBody"), panels::panelFont(12), colors::kTextDim, card);
  body->setMaxLines(3);
  body->setText(QStringLiteral("The audio recorded so far will be permanently lost."));
  layout->addWidget(body);
  layout->addSpacing(8);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  auto* cancel = popoverButton(QStringLiteral("cancelDiscardButton"), QStringLiteral("Cancel"),
                               QColor(0xFF, 0xFF, 0xFF, 0x1F), 12.5, 32, 12, [this] { setConfirming(false); }, card);
  auto* confirm = popoverButton(QStringLiteral("confirmDiscardButton"), QStringLiteral("Discard"), colors::kRed, 12.5,
                                32, 12,
                                [this] {
                                  // The section returns to the card before the action goes out. If
                                  // the next snapshot ends the recording, setSnapshot also clears
                                  // the flag.
                                  setConfirming(false);
                                  bridge_.sendAction("discard_recording_confirmed");
                                },
                                card);
  // Equal halves of the card's width.
  for (auto* button : {cancel, confirm}) {
    // popoverButton fixes each button's size to its text. Lifting both limits and letting them
    // expand allows the equal stretch factors to split the row.
    button->setMinimumWidth(0);
    button->setMaximumWidth(QWIDGETSIZE_MAX);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  buttons->addWidget(cancel, 1);
  buttons->addWidget(confirm, 1);
  layout->addLayout(buttons);
  return card;
}

// ---------------------------------------------------------------- TrayPopoverView

TrayPopoverView::TrayPopoverView(TrayPopoverBridge& bridge, QWidget* parent) : QWidget(parent), bridge_(bridge) {
  setObjectName(QStringLiteral("trayPopoverView"));
  // Every surface of the popover is the panel's near-black, the scroll
  // area's viewport and body included.
  QPalette palette = this->palette();
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
    palette.setColor(role, colors::kBackground);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText})
    palette.setColor(role, colors::kText);
  // Dark tooltip background to go with the light tooltip text set above.
  palette.setColor(QPalette::ToolTipBase, QColor(0x2A, 0x2A, 0x2E));
  setPalette(palette);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("popoverHeader"));
  // The header has a fixed 44 px height; the title takes the stretch and the version only its own
  // width.
  header->setFixedHeight(44);
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(16, 0, 16, 0);
  auto* title = new PopoverText(QStringLiteral("headerTitle"), panels::panelFont(14, QFont::DemiBold), colors::kText, header);
  title->setText(QStringLiteral("Norvo Listener"));
  headerLayout->addWidget(title, 1);
  version_ = new PopoverText(QStringLiteral("headerVersion"), panels::panelFont(11, QFont::Medium), colors::kFaint, header);
  headerLayout->addWidget(version_, 0);
  layout->addWidget(header);
  layout->addWidget(new Spacer(QStringLiteral("headerDivider"), 1, colors::kDivider, 0, this));

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("popoverScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  // The body follows the viewport's width. With the horizontal bar off, rows elide or wrap instead
  // of scrolling sideways.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(true);
  // Styled on the bar alone: a sheet on the scroll area would repaint its
  // viewport in the light default.
  scroll_->verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { width: 6px; background: transparent; margin: 2px 0; }"
      "QScrollBar::handle:vertical { background: rgba(255,255,255,46); border-radius: 3px; min-height: 24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
  // Created without a parent; setWidget below reparents it into the scroll area.
  body_ = new QWidget();
  body_->setObjectName(QStringLiteral("popoverBody"));
  // Filled from the palette set above, so the body is not see-through over the viewport.
  body_->setAutoFillBackground(true);
  body_layout_ = new QVBoxLayout(body_);
  body_layout_->setContentsMargins(0, 4, 0, 6);
  body_layout_->setSpacing(0);
  scroll_->setWidget(body_);
  layout->addWidget(scroll_, 1);

  // Every snapshot change rebuilds the whole body. The id is kept so the destructor can remove the
  // lambda, which captures this.
  listener_ = bridge_.snapshot.addListener([this](const TrayPopoverSnapshot&) { _buildBody(); });
  // The listener fires only on changes, so the current snapshot is drawn once here.
  _buildBody();

  // Moves the elapsed time, captions, notice seconds and header dates on
  // between state updates.
  clock_ = appClock().createTimer();
  // Started with a 1000 ms interval; each firing only refreshes texts and builds nothing.
  clock_->start(kClockMs, true, [this] { refreshTimeTexts(); });
}

// Without this, the bridge would keep calling a lambda that points into a destroyed view.
TrayPopoverView::~TrayPopoverView() { bridge_.snapshot.removeListener(listener_); }

void TrayPopoverView::send(const std::string& key, bool keepOpen) { bridge_.sendAction(key, keepOpen); }

void TrayPopoverView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Paints the whole view in the panel background, whatever the style would draw.
  p.fillRect(rect(), colors::kBackground);
}

void TrayPopoverView::refreshTimeTexts() {
  // Reaches every PopoverText under the view, including those in the recording section; texts
  // without a source ignore the call.
  for (auto* text : findChildren<PopoverText*>()) text->refresh();
}

void TrayPopoverView::_buildBody() {
  const TrayPopoverSnapshot& s = bridge_.snapshot.value();
  // An empty tag hides the label, so the header keeps no gap for it.
  version_->setText(QString::fromStdString(appVersionTag(s.appVersion)));
  version_->setVisible(!version_->text().isEmpty());

  // Empties the body layout. Every widget except the recording section is retired, and deleting
  // the layout item frees only the item, which also disposes of spacer and stretch items.
  // recording_ is taken out here and added back below, so its confirmation survives.
  while (QLayoutItem* item = body_layout_->takeAt(0)) {
    if (item->widget() && item->widget() != recording_) retire(item->widget());
    delete item;
  }
  auto sendKey = [this](const std::string& key) { send(key); };
  // Each row gets an object name built from its key, for example "menuRow_quit".
  auto menuRow = [&](const QString& text, const std::string& key) {
    auto* row = new MenuRow(text, std::nullopt, body_);
    row->setObjectName(QStringLiteral("menuRow_") + QString::fromStdString(key));
    row->setOnTap([sendKey, key] { sendKey(key); });
    body_layout_->addWidget(row);
  };

  if (!s.isAuthenticated) {
    // Signing out drops the section, and with it any pending confirmation.
    retire(recording_);
    recording_ = nullptr;
    menuRow(QStringLiteral("Open Norvo"), "open_main");
    body_layout_->addWidget(divider(body_));
    menuRow(QStringLiteral("Quit Norvo"), "quit");
    body_layout_->addStretch(1);
    return;
  }

  // Created once per sign-in and fed every later snapshot.
  if (!recording_) recording_ = new RecordingSection(bridge_, body_);
  recording_->setSnapshot(s);
  body_layout_->addWidget(recording_);
  // One row per app with an active call, in the snapshot's order.
  for (const auto& app : s.activeCallApps) body_layout_->addWidget(new ActiveCallRow(app, sendKey, body_));
  body_layout_->addWidget(divider(body_));
  menuRow(QStringLiteral("All meetings"), "open_all_meetings");
  // When the pill is already showing, the row opens the main window instead of the pill.
  if (s.isPillVisible)
    menuRow(QStringLiteral("Open Norvo"), "open_main");
  else
    menuRow(QStringLiteral("Open Norvo Listener"), "open_pill");
  body_layout_->addWidget(divider(body_));
  if (s.next) {
    body_layout_->addWidget(new NextMeetingCard(*s.next, sendKey, body_));
  } else {
    body_layout_->addWidget(new TextRow(QStringLiteral("noUpcomingMeetings"), QStringLiteral("No upcoming meetings"),
                                        panels::panelFont(12.5), colors::kFaint, QMargins(16, 8, 16, 8), body_));
  }
  // Day headers, meeting rows and "+ n more" go between the next-meeting card and the last
  // divider.
  _buildMeetingRows(s);
  body_layout_->addWidget(divider(body_));
  menuRow(QStringLiteral("Quit Norvo"), "quit");
  body_layout_->addStretch(1);
}

void TrayPopoverView::_buildMeetingRows(const TrayPopoverSnapshot& s) {
  // rows points into the bridge's current snapshot. The widgets below take their texts and keys at
  // construction and keep no pointer to it.
  const MeetingRows rows = tray_popover::_buildMeetingRows(s);
  auto sendKey = [this](const std::string& key) { send(key); };
  for (size_t g = 0; g < rows.groups.size(); ++g) {
    const MeetingGroup& group = rows.groups[g];
    // A transparent 6 px gap before each group.
    body_layout_->addWidget(new Spacer(QStringLiteral("sectionGap"), 6, Qt::transparent, 0, body_));
    const QMargins headerMargins(16, 4, 16, 2);
    switch (group.kind) {
      case MeetingGroupKind::today: {
        auto* header = new TextRow(QStringLiteral("dayHeader"), QString(), panels::panelFont(11, QFont::DemiBold),
                                   colors::kTodayBlue, headerMargins, body_);
        // The header starts with no text; its source reads the clock on each refresh, so the date
        // rolls over at midnight without a new snapshot.
        header->findChild<PopoverText*>()->setSource(
            [] { return _dayHeaderText(QStringLiteral("Today"), appClock().nowLocal().date()); });
        body_layout_->addWidget(header);
        break;
      }
      case MeetingGroupKind::tomorrow: {
        auto* header = new TextRow(QStringLiteral("dayHeader"), QString(), panels::panelFont(11, QFont::DemiBold),
                                   colors::kFaint, headerMargins, body_);
        header->findChild<PopoverText*>()->setSource([] {
          // Tomorrow is taken as now plus 24 hours, read again on each refresh.
          return _dayHeaderText(QStringLiteral("Tomorrow"), appClock().nowLocal().addSecs(24 * 3600).date());
        });
        body_layout_->addWidget(header);
        break;
      }
      case MeetingGroupKind::later: {
        QFont font = panels::panelFont(10, QFont::DemiBold);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        body_layout_->addWidget(
            new TextRow(QStringLiteral("laterHeader"), QStringLiteral("LATER"), font, colors::kFaint, headerMargins, body_));
        break;
      }
    }
    for (size_t i = 0; i < group.meetings.size(); ++i) {
      // A 1 px line, inset 16, goes between rows of the same group and not before the first.
      if (i > 0) body_layout_->addWidget(new Spacer(QStringLiteral("rowSeparator"), 1, colors::kDivider, 16, body_));
      // Rows in the later group also show their date, because that group spans several days.
      body_layout_->addWidget(new MeetingRow(*group.meetings[i], group.kind == MeetingGroupKind::later, sendKey, body_));
    }
    // "+ n more" goes only under the last group, since the rows left out are always the last ones.
    if (g + 1 == rows.groups.size() && rows.hidden > 0)
      body_layout_->addWidget(new TextRow(QStringLiteral("moreRow"), QStringLiteral("+ %1 more").arg(rows.hidden),
                                          panels::panelFont(11, QFont::Medium), colors::kFaint, QMargins(16, 4, 16, 6), body_));
  }
}

// ---------------------------------------------------------------- TrayPopoverApp

TrayPopoverApp::TrayPopoverApp(BinaryMessenger* messenger, QWidget* parent)
    : QWidget(parent), bridge_(std::make_unique<TrayPopoverBridge>(messenger)) {
  setObjectName(QStringLiteral("trayPopoverApp"));
  // Pins the locale of this widget tree to US English.
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The bridge already exists from the member initialiser, so the view can read its snapshot in
  // its constructor.
  view_ = new TrayPopoverView(*bridge_, this);
  layout->addWidget(view_);
}

// Members are destroyed after this body runs, and the QWidget base deletes children after that.
// Without the explicit delete, the view would be torn down after the bridge and remove its
// listener from an object that no longer exists.
TrayPopoverApp::~TrayPopoverApp() {
  // The view listens to the bridge: it goes first.
  delete view_;
}

}  // namespace norvo::tray_popover
