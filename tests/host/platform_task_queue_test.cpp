/*
 * Checks PlatformTaskQueue. Post is called from several threads and wakes the target with one
 * MessageId() event per post. Drain runs the callbacks queued so far and returns how many it ran.
 * DrainTarget drains on each such event and records the counts, so the tests can tell which
 * wake-ups found work.
 */
#include "platform_task_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace norvo {
namespace {

// Stands in for the main window: drains on the queue's event and counts how
// many of those events found work.
class DrainTarget : public QObject {
 public:
  PlatformTaskQueue* queue = nullptr;
  int events = 0;
  std::vector<std::size_t> ran;

  bool event(QEvent* e) override {
    if (e->type() != PlatformTaskQueue::MessageId()) return QObject::event(e);
    ++events;
    ran.push_back(queue->Drain());
    return true;
  }
};

class PlatformTaskQueueTest : public ::testing::Test {
 protected:
  void DeliverEvents() { QCoreApplication::sendPostedEvents(&target, PlatformTaskQueue::MessageId()); }

  DrainTarget target;
  PlatformTaskQueue queue{&target};
  void SetUp() override { target.queue = &queue; }
};

TEST_F(PlatformTaskQueueTest, PostsFromThreadsRunInOneDrainInPostingOrder) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 50;
  std::vector<std::pair<int, int>> order;  // (thread, sequence); touched on this thread only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) queue.Post([&order, t, i] { order.emplace_back(t, i); });
    });
  }
  for (auto& thread : threads) thread.join();

  DeliverEvents();

  // 150 posts give 150 events, but the first drain takes all 150 callbacks and the other 149 find
  // an empty queue.
  ASSERT_EQ(target.events, kThreads * kPerThread);  // one wake-up per post
  EXPECT_EQ(target.ran.front(), static_cast<std::size_t>(kThreads * kPerThread));
  for (std::size_t i = 1; i < target.ran.size(); ++i) EXPECT_EQ(target.ran[i], 0u) << "event " << i;
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  // Threads interleave freely; only each thread's own order is checked.
  for (auto [t, i] : order) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST_F(PlatformTaskQueueTest, CallbackPostedDuringDrainWaitsForNextDrain) {
  int inner = 0;
  // The inner Post lands while Drain is running, so Drain returns 1 and the inner callback waits
  // for the next call.
  queue.Post([&] { queue.Post([&] { ++inner; }); });
  EXPECT_EQ(queue.Drain(), 1u);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(queue.Drain(), 1u);
  EXPECT_EQ(inner, 1);
  DeliverEvents();  // the two wake-ups find nothing left
  EXPECT_EQ(target.ran, (std::vector<std::size_t>{0, 0}));
}

TEST(PostPlatformTaskTest, WithoutHostQueueTheCallbackIsDroppedUnrun) {
  ASSERT_EQ(HostTaskQueue(), nullptr);
  auto token = std::make_shared<int>(0);
  PostPlatformTask([token] { ++*token; });
  // The lambda's copy of the shared pointer is gone, so the callback was destroyed rather than
  // stored.
  EXPECT_EQ(token.use_count(), 1);  // destroyed, not kept
  DrainPlatformTasks();
  EXPECT_EQ(*token, 0);
}

}  // namespace
}  // namespace norvo
