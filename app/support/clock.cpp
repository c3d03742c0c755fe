/*
 * Puts time behind one interface. SystemClock reads Qt's wall clock and a process-wide elapsed
 * timer and makes timers backed by QTimer. FakeClock holds time still until advance moves it. Its
 * timers register in a Shared block they co-own, and advance fires the due ones one at a time,
 * earliest due first and ties in start order.
 */
#include "support/clock.h"

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <set>

#include "toolkit/callback_awaitable.h"

namespace norvo {

QCoro::Task<> Clock::delay(int64_t ms) {
  // Held in the coroutine frame, so the timer lives until it fires and resumes the wait; a
  // negative delay becomes zero.
  std::unique_ptr<ClockTimer> timer = createTimer();
  // A named awaitable: g++ 12 mishandles temporaries inside co_await.
  CallbackAwaitable<bool>::Start start = [&timer, ms](std::function<void(bool)> done) {
    timer->start(std::max<int64_t>(ms, 0), false, [done] { done(true); });
  };
  CallbackAwaitable<bool> awaitable(std::move(start));
  co_await awaitable;
}

int64_t SystemClock::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }

int64_t SystemClock::monotonicMs() const {
  // Started on first use, so monotonic time counts from the first call in the process.
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer.elapsed();
}

namespace {
class QtClockTimer final : public ClockTimer {
 public:
  QtClockTimer() { timer_.setTimerType(Qt::PreciseTimer); }
  void start(int64_t intervalMs, bool repeating, std::function<void()> callback) override {
    timer_.stop();
    // Drops the previous callback so a restarted timer runs only the new one.
    QObject::disconnect(&timer_, nullptr, nullptr, nullptr);
    timer_.setSingleShot(!repeating);
    QObject::connect(&timer_, &QTimer::timeout, [cb = std::move(callback)] { cb(); });
    // QTimer takes an int interval, so longer ones are capped at INT32_MAX.
    timer_.start(static_cast<int>(std::clamp<int64_t>(intervalMs, 0, INT32_MAX)));
  }
  void stop() override { timer_.stop(); }
  bool isActive() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
};
}  // namespace

std::unique_ptr<ClockTimer> SystemClock::createTimer() { return std::make_unique<QtClockTimer>(); }

// Outlives the clock while any of its timers lives, so a timer kept (and
// restarted) past the end of its clock reads no freed memory; it then never
// fires.
struct FakeClock::Shared {
  std::set<Timer*> timers;
  int64_t mono = 0;
  uint64_t nextSeq = 1;
};

class FakeClock::Timer final : public ClockTimer {
 public:
  explicit Timer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    shared_->timers.insert(this);
  }
  ~Timer() override { shared_->timers.erase(this); }
  void start(int64_t intervalMs, bool repeating, std::function<void()> callback) override {
    interval_ = std::max<int64_t>(intervalMs, 0);
    repeating_ = repeating;
    callback_ = std::move(callback);
    due_ = shared_->mono + interval_;
    // Restarting takes a new sequence number, so among timers due at the same time it fires after
    // those started earlier.
    seq_ = shared_->nextSeq++;
    active_ = true;
  }
  void stop() override { active_ = false; }
  bool isActive() const override { return active_; }

  std::shared_ptr<Shared> shared_;
  int64_t interval_ = 0;
  bool repeating_ = false;
  bool active_ = false;
  int64_t due_ = 0;
  uint64_t seq_ = 0;
  std::function<void()> callback_;
};

FakeClock::FakeClock(int64_t startMs) : now_(startMs), shared_(std::make_shared<Shared>()) {}
FakeClock::~FakeClock() = default;

std::unique_ptr<ClockTimer> FakeClock::createTimer() { return std::make_unique<Timer>(shared_); }

int FakeClock::activeTimers() const {
  return static_cast<int>(std::count_if(shared_->timers.begin(), shared_->timers.end(),
                                        [](Timer* t) { return t->active_; }));
}

void FakeClock::advance(int64_t ms) {
  const int64_t target = mono_ + std::max<int64_t>(ms, 0);
  for (;;) {
    Timer* next = nullptr;
    for (Timer* t : shared_->timers) {
      if (!t->active_ || t->due_ > target) continue;
      if (!next || t->due_ < next->due_ || (t->due_ == next->due_ && t->seq_ < next->seq_)) next = t;
    }
    if (!next) break;
    // Wall time moves by the same step, keeping any offset set by setWallMs.
    now_ += next->due_ - mono_;
    mono_ = next->due_;
    // Updated before the callback runs, so a timer it starts counts from this moment and still
    // fires in this advance if it is due by target.
    shared_->mono = mono_;
    if (next->repeating_) {
      // At least 1 ms per repeat so a zero interval cannot loop forever: started at 0, advance(3)
      // fires it at 0, 1, 2 and 3.
      next->due_ += std::max<int64_t>(next->interval_, 1);
      next->seq_ = shared_->nextSeq++;
    } else {
      next->active_ = false;
    }
    // Copy: the callback may restart or destroy its own timer.
    auto cb = next->callback_;
    if (cb) cb();
  }
  // Then the time left after the last timer that fired.
  now_ += target - mono_;
  mono_ = target;
  shared_->mono = mono_;
}

namespace {
SystemClock& systemClock() {
  static SystemClock clock;
  return clock;
}
Clock* g_clock = nullptr;
}  // namespace

Clock& appClock() { return g_clock ? *g_clock : systemClock(); }
void setAppClock(Clock* clock) { g_clock = clock; }

}  // namespace norvo
