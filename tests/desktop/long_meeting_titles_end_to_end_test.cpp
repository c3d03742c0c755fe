// The real client signed in against the dev service while the service answers
// 2 MB meeting titles: the tray popover, opened from the tray icon, shows the
// meetings with their titles cut to the title limit on a character boundary,
// and no console line carries a title whole.

#include <gtest/gtest.h>

#include <atspi/atspi.h>

#include <QDeadlineTimer>
#include <functional>

#include "common/norvo_end_to_end.h"

namespace norvo {
namespace {

using testing::NorvoEndToEnd;
using testing::NorvoProcess;

constexpr qint64 kTitleBytes = 2 << 20;

// The names of the controls of `process`'s windows that start with `prefix`.
std::vector<std::string> namesStartingWith(NorvoProcess& process, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(process.Pid())) {
    platform::ForEachDescendant(window.element, 5000, [&](const platform::ElementPtr& e) {
      if (auto name = e->Name(); name && name->rfind(prefix, 0) == 0) names.push_back(*name);
      return true;
    });
  }
  return names;
}

// The same, read whole from the accessibility bus (the tree's reader cuts
// what it reads from another program to 512 bytes; here the length is what
// is checked). Call after the reader has found them: it sets libatspi up.
std::vector<std::string> wholeNamesStartingWith(uint32_t pid, const std::string& prefix) {
  std::vector<std::string> names;
  size_t budget = 20000;
  std::function<void(AtspiAccessible*, int)> visit = [&](AtspiAccessible* object, int depth) {
    if (!object || budget == 0 || depth > 40) return;
    --budget;
    if (gchar* name = atspi_accessible_get_name(object, nullptr)) {
      if (std::string(name).rfind(prefix, 0) == 0) names.push_back(name);
      g_free(name);
    }
    const int count = atspi_accessible_get_child_count(object, nullptr);
    for (int i = 0; i < count && i < 500; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
      visit(child, depth + 1);
      if (child) g_object_unref(child);
    }
  };
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const int apps = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app && atspi_accessible_get_process_id(app, nullptr) == pid) visit(app, 0);
    if (app) g_object_unref(app);
  }
  if (desktop) g_object_unref(desktop);
  return names;
}

TEST(LongMeetingTitlesEndToEnd, ThePopoverShowsTheServicesTwoMegabyteTitlesCut) {
  if (const std::string missing = NorvoEndToEnd::missingEnvironment(); !missing.empty())
    GTEST_SKIP() << missing << " (scripts/test provides it)";
  NorvoEndToEnd client;
  const std::string error = client.setUp({"--meeting-title-bytes", QString::number(kTitleBytes)});
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(client.signIn());
  auto norvo = client.launch();
  ASSERT_TRUE(client.clickTrayIcon()) << norvo->output().constData();

  // The three upcoming meetings of the service, each in a row of the popover,
  // read whole. A refresh that lands meanwhile lays the rows out anew, so
  // both readings are polled together.
  std::vector<std::string> titles;
  QDeadlineTimer deadline(60000);
  while (!deadline.hasExpired() && norvo->process().state() != QProcess::NotRunning) {
    if (namesStartingWith(*norvo, "Long title ").size() >= 3) {
      titles = wholeNamesStartingWith(norvo->Pid(), "Long title ");
      if (titles.size() >= 3) break;
    }
    norvo->WaitForExit(200);
  }
  ASSERT_GE(titles.size(), 3u) << NorvoEndToEnd::describeControls(*norvo).substr(0, 4000);
  for (const std::string& title : titles) {
    SCOPED_TRACE(title.substr(0, 40));
    EXPECT_LE(title.size(), 1024u);
    // Cut at the limit, less at most the bytes of one character.
    EXPECT_GT(title.size(), 1020u);
    // Whole characters only.
    EXPECT_EQ(QString::fromUtf8(title).toUtf8().toStdString(), title);
    EXPECT_NE(title.find(" R\u00e9union \u2013 \u4f1a\u8b70 \U0001F4C5 "), std::string::npos);
  }

  // The console never carries a title whole.
  qsizetype longest = 0;
  for (const QByteArray& line : norvo->output().split('\n')) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 16 * 1024);
  EXPECT_TRUE(NorvoProcess::AbortLine(norvo->output()).isEmpty()) << NorvoProcess::AbortLine(norvo->output()).constData();
}

}  // namespace
}  // namespace norvo
