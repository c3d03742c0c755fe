#pragma once
// The app's one source of time: wall clock, monotonic time and timers. Tests
// install a FakeClock and move time by hand instead of sleeping.

#include <QCoroTask>
#include <QDateTime>
#include <cstdint>
#include <functional>
#include <memory>

namespace norvo {

// How far the wall clock must move against the monotonic one before a time
// derived from it (a recording's start as the views see it) is derived
// again: above the jitter of reading the two clocks and the slow drift of
// time-keeping adjustments, well below the one second the views show.
inline constexpr int64_t kWallClockStepMs = 100;

class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // (Re)starts the timer; a repeating timer fires every `intervalMs`.
  virtual void start(int64_t intervalMs, bool repeating, std::function<void()> callback) = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Epoch milliseconds, wall time.
  virtual int64_t nowMs() const = 0;
  // Milliseconds of a clock that never steps back.
  virtual int64_t monotonicMs() const = 0;
  virtual std::unique_ptr<ClockTimer> createTimer() = 0;

  // Wall time less monotonic time: constant until the wall clock is set.
  int64_t wallOffsetMs() const { return nowMs() - monotonicMs(); }

  QDateTime nowLocal() const { return QDateTime::fromMSecsSinceEpoch(nowMs()); }
  QDateTime nowUtc() const { return QDateTime::fromMSecsSinceEpoch(nowMs(), Qt::UTC); }
  // Completes after `ms` of this clock's time.
  QCoro::Task<> delay(int64_t ms);
};

class SystemClock final : public Clock {
 public:
  int64_t nowMs() const override;
  int64_t monotonicMs() const override;
  std::unique_ptr<ClockTimer> createTimer() override;
};

// Time stands still until `advance` moves it; due timers fire in order of
// their due time, each seeing the clock at that time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t startMs = 1'700'000'000'000);
  ~FakeClock() override;
  int64_t nowMs() const override { return now_; }
  int64_t monotonicMs() const override { return mono_; }
  std::unique_ptr<ClockTimer> createTimer() override;

  void advance(int64_t ms);
  // Steps the wall clock alone (as a user changing the system time would).
  void setWallMs(int64_t ms) { now_ = ms; }
  int activeTimers() const;

 private:
  class Timer;
  friend class Timer;
  int64_t now_;
  int64_t mono_ = 0;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The clock every part of the app uses.
Clock& appClock();
// Installs another clock (tests); nullptr goes back to the system clock.
void setAppClock(Clock* clock);

}  // namespace norvo
