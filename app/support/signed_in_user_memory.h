#pragma once
// Everything the process keeps in memory for the signed-in user (the live
// transcript, the last recording state and its title, the tray's meetings and
// the panels' snapshots, what the web app's bridge hands a newly loaded page,
// ...) is dropped in one go when that user logs out, so the next account's
// page and panels start from nothing. Each holder takes part by adding how it
// forgets; the composition root decides who takes part.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace norvo {

class SignedInUserMemory {
 public:
  using Forget = std::function<void()>;

  // Adds a holder under a name for the log; the id removes it again.
  int add(std::string holder, Forget forget);
  void remove(int id);
  // Forgets every holder (the module's end, tests).
  void clear();
  // The holders, in the order they forget.
  std::vector<std::string> holders() const;

  // Every holder drops what it keeps, in the order they were added. One that
  // fails does not keep the others from forgetting; the failures are thrown
  // together once all ran.
  void forgetAll();

 private:
  struct Holder {
    std::string name;
    Forget forget;
  };
  std::map<int, Holder> holders_;
  int nextId_ = 1;
};

// The process-wide one.
SignedInUserMemory& signedInUserMemory();

}  // namespace norvo
