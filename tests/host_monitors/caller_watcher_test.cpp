// Reading the remote caller's name from meeting apps' windows: the text
// helpers, each app's rule on small trees, and the watcher's stop protocol.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "audio/caller_sighting_watcher.h"
#include "caller_watcher/caller_rules.h"
#include "host_audio/audio_test_support.h"
#include "platform/memory_accessibility_tree.h"

namespace norvo::caller_watcher {
namespace {

using platform::ControlType;
using platform::MemoryAccessibilityTree;

// Names count as a person's when they have two to four words that each start with a capital
// letter. Extra inner spaces and outer spaces are allowed. A single word, a lowercase word, a
// digit or a fifth word is refused. The 40-character two-word entry shows that a long surname
// alone is not refused.
TEST(CallerText, PersonNamesFillersAndTrimming) {
  const std::pair<QString, bool> names[] = {
      {"Ann Lee", true},   {"Mary Ann Van Dyke", true}, {"Ann  Lee", true},      {" Ann Lee ", true},
      {"Ann", false},      {"ann lee", false},          {"Ann Lee 2", false},    {"A B C D E", false},
      {"Ann L3e", false},  {QString(41, u'A'), false},  {QString("Ab ") + QString(37, u'C'), true},
      {QString::fromUtf8("Émile Zola"), true},
  };
  for (const auto& [text, expected] : names) EXPECT_EQ(LooksLikePersonName(text), expected) << text.toStdString();

  // Status words, the app's name, a clock reading and empty or blank text all count as filler.
  for (const char* filler : {"Muted", "Ringing", "End call", "WhatsApp", "00:42", "", "  "})
    EXPECT_TRUE(IsFillerText(filler)) << filler;
  // Matching is case-sensitive: "Muted" is filler but "muted" is not, and "Voice" alone is not
  // filler even though call titles contain it.
  for (const char* text : {"Ann Lee", "muted", "Voice"}) EXPECT_FALSE(IsFillerText(text)) << text;

  // The UTF-8 marks at both ends are stripped along with the spaces, tabs and line breaks.
  EXPECT_EQ(TrimName(QString::fromUtf8("\xE2\x80\x8E \t Ann Lee\r\n\xE2\x80\x8F")), "Ann Lee");
  EXPECT_EQ(TrimName(" \t\r\n"), "");
}

// A tile gives the name before the first comma, without " video" or " (Guest)". Tiles of the local
// user ("Myself", "(You)"), tiles whose name is filler or a clock, and "Ann Lee, Muted" give
// nothing.
TEST(CallerText, TeamsTilesAndSlackTitles) {
  const std::pair<QString, std::optional<QString>> tiles[] = {
      {"Ann Lee video, muted", QString("Ann Lee")},
      {"Ann Lee (Guest), Has context menu", QString("Ann Lee")},
      {"Bob Stone, Context menu is available", QString("Bob Stone")},
      {"Myself, Has context menu", std::nullopt},
      {"Ann Lee (You), Has context menu", std::nullopt},
      {"Ann Lee, Muted", std::nullopt},
      {"Muted, Has context menu", std::nullopt},
      {"12:30, Has context menu", std::nullopt},
  };
  for (const auto& [name, expected] : tiles) EXPECT_EQ(ParseTeamsTileName(name), expected) << name.toStdString();

  // Only a title that is exactly a person's name followed by " - Huddle" yields a name; any
  // suffix, a channel name or a missing " - Huddle" yields empty text.
  const std::pair<QString, QString> titles[] = {
      {"Ann Lee - Huddle", "Ann Lee"},
      {"Ann Lee - Huddle [Main]", ""},
      {"general - Huddle", ""},
      {"Ann Lee", ""},
  };
  for (const auto& [title, expected] : titles) EXPECT_EQ(ParseSlackTitleName(title), expected) << title.toStdString();
}

// Passed to the rules that take a running flag; it stays true, so no walk in these tests is asked
// to stop early.
const std::atomic<bool> kRunning{true};

// The same window yields a caller only under whatsapp.exe and only when its trimmed title is a
// voice or video call.
TEST(CallerRules, CallWindowOfWhatsAppOnly) {
  for (const auto& [appId, title, expected] : std::vector<std::tuple<std::string, std::string, QString>>{
           {"whatsapp.exe", " Voice call ", "Ann Lee"},
           {"whatsapp.exe", "Video call", "Ann Lee"},
           {"whatsapp.exe", "Chats", ""},
           {"zoom.exe", "Voice call", ""},
       }) {
    MemoryAccessibilityTree tree;
    tree.AddProcess(7, appId);
    auto window = tree.AddWindow(7, title);
    window->Add(ControlType::Text, "Ringing");
    // A button is not read as the caller even though its name looks like a person's.
    window->Add(ControlType::Button, "Bob Stone");
    // Filler text, including text nested below a panel, is passed over.
    window->Add(ControlType::Other, "panel")->Add(ControlType::Text, "00:42");
    window->Add(ControlType::Text, " Ann Lee ");
    // A second person's text later in the window does not displace the first, so the expected
    // answer stays Ann Lee.
    window->Add(ControlType::Text, "Carl Dunn");
    EXPECT_EQ(FindCallWindowCaller(tree), expected) << appId << " " << title;
  }
}

// Tile names are gathered across every window of the process. Two different remote names give
// empty text. A repeated remote name alongside the local user gives that name. Only local-user
// tiles give empty text.
TEST(CallerRules, TeamsNeedsExactlyOneRemoteName) {
  struct Case {
    std::vector<std::vector<std::string>> windows;  // tile names per window
    QString expected;
  };
  const Case cases[] = {
      {{{"Ann Lee video, muted"}, {"Bob Stone, Has context menu"}}, ""},
      {{{"Ann Lee video, muted"}, {"Ann Lee, Has context menu", "Myself, Has context menu"}}, "Ann Lee"},
      {{{"Myself, Has context menu", "Ann Lee (You), Has context menu"}}, ""},
  };
  for (const auto& c : cases) {
    MemoryAccessibilityTree tree;
    tree.AddProcess(5, "ms-teams.exe");
    for (const auto& tiles : c.windows) {
      // Each window gets one grid whose children are the tiles.
      auto grid = tree.AddWindow(5, "Meeting")->Add(ControlType::Other, "grid");
      for (const auto& tile : tiles) grid->Add(ControlType::Other, tile);
    }
    EXPECT_EQ(FindTeamsCaller(tree), c.expected);
  }
}

// A browser window with a participant list; `self` marks one person as "(You)".
QString BrowserCaller(const std::vector<std::string>& people, const std::string& self) {
  MemoryAccessibilityTree tree;
  tree.AddProcess(9, "chrome.exe");
  auto list = tree.AddWindow(9, "Meet - Google Chrome")->Add(ControlType::Other, "Participants");
  for (const auto& person : people) {
    auto item = list->Add(ControlType::ListItem, person);
    // Every list item has an unnamed details node; only the local user's node holds the "(You)"
    // text.
    auto details = item->Add(ControlType::Other, std::nullopt);
    if (person == self) details->Add(ControlType::Text, person + " (You)");
  }
  return FindBrowserCaller(tree, kRunning);
}

// A name is returned only when exactly one person is marked as the local user and exactly one
// other remains.
TEST(CallerRules, BrowserParticipantListWithOneSelfAndOneOther) {
  EXPECT_EQ(BrowserCaller({"Ann Lee", "Bob Stone"}, "Bob Stone"), "Ann Lee");
  EXPECT_EQ(BrowserCaller({"Ann Lee", "Bob Stone"}, ""), "");
  EXPECT_EQ(BrowserCaller({"Ann Lee", "Bob Stone", "Carl Dunn"}, "Carl Dunn"), "");
}

// The title must parse as a huddle, and the window must hold a huddle control such as "Leave
// huddle" or "Huddles actions". A channel control does not count, and a title with a suffix fails
// even with the right control.
TEST(CallerRules, SlackHuddleWindow) {
  for (const auto& [title, control, expected] : std::vector<std::tuple<std::string, std::string, QString>>{
           {"Ann Lee - Huddle", "Leave huddle", "Ann Lee"},
           {"Ann Lee - Huddle", "Huddles actions", "Ann Lee"},
           {"Ann Lee - Huddle", "Leave channel", ""},
           {"Ann Lee - Huddle [Main]", "Leave huddle", ""},
       }) {
    MemoryAccessibilityTree tree;
    tree.AddProcess(3, "slack.exe");
    tree.AddWindow(3, title)->Add(ControlType::Other, "bar")->Add(ControlType::Button, control);
    EXPECT_EQ(FindSlackHuddleCaller(tree, kRunning), expected) << title << " / " << control;
  }
}

// Counts how the rules read the desktop: each window read costs a round trip
// to its program on the real bus.
class CountingTree final : public platform::AccessibilityTree {
 public:
  MemoryAccessibilityTree inner;
  // Counts window listings; Windows is routed through WindowsWhere, so both calls add to it.
  int listings = 0;
  // Pids whose windows passed the filter, standing for the programs whose windows would be read
  // over the bus.
  std::set<std::uint32_t> pidsRead;

  std::vector<platform::TopLevelWindow> Windows() override {
    return WindowsWhere([](std::uint32_t) { return true; });
  }
  std::vector<platform::TopLevelWindow> WindowsWhere(const std::function<bool(std::uint32_t)>& keep) override {
    ++listings;
    std::vector<platform::TopLevelWindow> out;
    for (auto& window : inner.Windows()) {
      if (!keep(window.pid)) continue;
      pidsRead.insert(window.pid);
      out.push_back(std::move(window));
    }
    return out;
  }
  std::string AppIdOf(std::uint32_t pid) override { return inner.AppIdOf(pid); }
};

TEST(CallerRules, AScanListsTheDesktopOnceAndReadsOnlyTheWatchedPrograms) {
  CountingTree tree;
  tree.inner.AddProcess(3, "slack.exe");
  tree.inner.AddWindow(3, "Ann Lee - Huddle")->Add(ControlType::Button, "Leave huddle");
  tree.inner.AddProcess(11, "norvo");
  for (const char* title : {"Norvo", "Recording", "Tray"}) tree.inner.AddWindow(11, title);
  tree.inner.AddProcess(12, "zoom.exe");
  tree.inner.AddWindow(12, "Zoom Meeting");

  // The answer comes from a single listing in which only the slack process's windows pass; the
  // app's own windows and the zoom window are skipped.
  EXPECT_EQ(FindRemoteCaller(tree, kRunning), "Ann Lee");
  EXPECT_EQ(tree.listings, 1);
  EXPECT_EQ(tree.pidsRead, std::set<std::uint32_t>{3});
}

TEST(CallerRules, HiddenOrUntitledWindowsAndWalkBudget) {
  MemoryAccessibilityTree tree;
  tree.AddProcess(3, "slack.exe");
  // A hidden window is not searched even though its title and control match.
  tree.AddWindow(3, "Ann Lee - Huddle", /*visible=*/false)->Add(ControlType::Button, "Leave huddle");
  EXPECT_EQ(FindSlackHuddleCaller(tree, kRunning), "");

  // The huddle control lies beyond the walk's depth: not found.
  tree.AddProcess(4, "slack.exe");
  auto node = tree.AddWindow(4, "Bob Stone - Huddle");
  // The loop adds kSlackMaxDepth + 1 nested levels, putting the button one step past the walk's
  // depth. The hidden pid-3 window is still present, so empty text means neither window matched.
  for (int depth = 0; depth <= kSlackMaxDepth; ++depth) node = node->Add(ControlType::Other, "level");
  node->Add(ControlType::Button, "Leave huddle");
  EXPECT_EQ(FindSlackHuddleCaller(tree, kRunning), "");
}

// A tree whose window list waits until the test lets it go.
class HeldTree final : public platform::AccessibilityTree {
 public:
  explicit HeldTree(std::shared_ptr<MemoryAccessibilityTree> inner) : inner_(std::move(inner)) {}
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> scans{0};
  bool held = true;
  std::vector<platform::TopLevelWindow> Windows() override {
    // Counted before blocking, so the test can see that a scan has begun while it is still held.
    ++scans;
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return !held; });
    return inner_->Windows();
  }
  std::string AppIdOf(std::uint32_t pid) override { return inner_->AppIdOf(pid); }
  // The flag is set under the lock before notifying, so a waiter that has not yet reached wait
  // still sees it and cannot sleep forever.
  void Release() {
    {
      std::lock_guard lock(m);
      held = false;
    }
    cv.notify_all();
  }

 private:
  std::shared_ptr<MemoryAccessibilityTree> inner_;
};

// Written from the watcher's callback thread and read from the test thread, so both sides take the
// mutex.
struct Sightings {
  std::mutex m;
  std::vector<std::string> names;
  void Add(const std::string& name) {
    std::lock_guard lock(m);
    names.push_back(name);
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return names.size();
  }
};

// A minimal call window that the WhatsApp rule resolves to Ann Lee.
std::shared_ptr<MemoryAccessibilityTree> WhatsAppCall() {
  auto tree = std::make_shared<MemoryAccessibilityTree>();
  tree->AddProcess(7, "whatsapp.exe");
  tree->AddWindow(7, "Voice call")->Add(ControlType::Text, "Ann Lee");
  return tree;
}

TEST(CallerSightingWatcher, ReportsEveryScanThatFindsTheCaller) {
  auto sightings = std::make_shared<Sightings>();
  audio::CallerSightingWatcher watcher([sightings](std::int64_t t, const std::string& name) {
    EXPECT_GT(t, 0);
    sightings->Add(name);
  }, platform::SharedTreeFactory(WhatsAppCall()), std::chrono::milliseconds(1));
  watcher.Start();
  // Start is called twice on a running watcher; the test still expects a working watcher whose
  // every report is Ann Lee.
  watcher.Start();
  ASSERT_TRUE(audio::testing::PumpUntil([&] { return sightings->size() >= 3; }));
  watcher.Stop();
  std::lock_guard lock(sightings->m);
  for (const auto& name : sightings->names) EXPECT_EQ(name, "Ann Lee");
}

TEST(CallerSightingWatcher, AScanEndingAfterTheStopReportsNothing) {
  auto held = std::make_shared<HeldTree>(WhatsAppCall());
  auto sightings = std::make_shared<Sightings>();
  auto watcher = std::make_unique<audio::CallerSightingWatcher>(
      [sightings](std::int64_t, const std::string& name) { sightings->Add(name); }, platform::SharedTreeFactory(held));
  watcher->Start();
  // Waits until the first scan is blocked inside Windows.
  ASSERT_TRUE(audio::testing::PumpUntil([&] { return held->scans.load() > 0; }));
  // The scan is held mid-way: the stop request must not wait for it.
  watcher->RequestStop();
  // The scan is released only after the stop request, so its result arrives late and must be
  // dropped. Stop then waits for the watcher's thread, which can now end.
  held->Release();
  watcher->Stop();
  EXPECT_EQ(sightings->size(), 0u);
}

}  // namespace
}  // namespace norvo::caller_watcher
