#pragma once
// A tray for tests on the private session bus: the StatusNotifierWatcher
// (which also says a tray host is there), so a program's QSystemTrayIcon
// registers its item here, and the test can click that item as the desktop's
// tray would.
//
// The watcher answers on a thread of its own, so a test that blocks (on a
// process, on the accessibility bus) never stalls a program that asks it.
// A host started after the program still gets its icon.

#include <QPoint>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

namespace norvo::testing {

class FakeTrayHost {
 public:
  FakeTrayHost();
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  // Owns "org.kde.StatusNotifierWatcher" on the session bus; false when there
  // is no session bus or another watcher owns the name.
  bool start();

  // The bus names of the items registered so far, oldest first.
  QStringList items() const;
  // Waits (bounded, keeping the caller's event loop running) for an item
  // registered after the first `after` ones; its bus name, or an empty text.
  // With `ownerPid`, only an item of that process counts: other programs on
  // the bus (tests running beside this one) register their icons here too.
  QString waitForItem(int timeoutMs = 20000, qsizetype after = 0, uint32_t ownerPid = 0) const;

  // A left click on the item at `at` (screen coordinates): the item's
  // "Activate", sent without waiting for the answer. False when it could not
  // be sent.
  static bool activate(const QString& item, QPoint at);

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace norvo::testing
