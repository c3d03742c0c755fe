#pragma once
// A logout is one step, from the press to the end of its wipe. While one
// runs the door is shut: a recording started or resumed then would outlive
// the logout (and reconnect with the next account's token), and a sign-in
// stored then would be signed out again by the wipe that follows. The
// logout holds the gate; starts and resumes are refused while it is
// closed, and a sign-in waits until it opens.

#include <QCoroTask>
#include <cstdint>

namespace norvo {

class LogoutGate {
 public:
  // Keeps the gate closed while it exists (move-only). Several logouts may
  // run at once: the gate opens when the last hold is gone.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : generation_(other.generation_), held_(other.held_) { other.held_ = false; }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release();

   private:
    friend class LogoutGate;
    Hold(uint64_t generation) : generation_(generation), held_(true) {}
    uint64_t generation_ = 0;
    bool held_ = false;
  };

  // Shuts the door until the returned hold is released.
  [[nodiscard]] static Hold close();
  static bool isClosed();
  // Returns once no logout runs (at once when none does). Waiters go on on a
  // later turn of the event loop, never inside the logout's own end.
  static QCoro::Task<> awaitOpen();
  // Tests: opens the gate; holds made before are ignored when released.
  static void resetForTesting();
};

}  // namespace norvo
