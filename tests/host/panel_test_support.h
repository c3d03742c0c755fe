#pragma once
// What the panel tests share: the stand-in module's panel engines, a channel
// end that records what the host sends and answers it (common/channel_end.h),
// and a settings folder of the test's own.

#include <gtest/gtest.h>

#include <QLibrary>
#include <QSettings>
#include <QStandardPaths>
#include <ostream>
#include <string>
#include <vector>

#include "common/channel_end.h"
#include "common/event_loop.h"
#include "panels/panel_window.h"
#include "support/clock.h"
#include "toolkit/engine.h"
#include "toolkit/method_channel.h"

namespace norvo::testing {

inline EngineProject StandInProject() {
  EngineProject project;
  project.appLibraryPath = QStringLiteral(HOST_TEST_APP_PATH);
  return project;
}

// The context of the stand-in module's engine last started at `entry`.
inline EngineContext* StandInContext(const char* entry) {
  QLibrary module(QStringLiteral(HOST_TEST_APP_PATH));
  using Lookup = EngineContext* (*)(const char*);
  auto lookup = reinterpret_cast<Lookup>(module.resolve("fake_engine_context"));
  return lookup ? lookup(entry) : nullptr;
}

// The engine's end of the messenger of the stand-in engine last started at
// `entry` (the panel's own Messenger() is the host's end).
inline BinaryMessenger* EngineEnd(const char* entry) {
  EngineContext* context = StandInContext(entry);
  EXPECT_NE(context, nullptr) << entry;
  return context ? context->messenger() : nullptr;
}

// Settings of this test run only (QSettings follows the test-mode folders).
inline void UseTestSettings() {
  QStandardPaths::setTestModeEnabled(true);
  QSettings(QStringLiteral("norvo"), QStringLiteral("norvo")).remove(QStringLiteral("recording_pill"));
}

}  // namespace norvo::testing
