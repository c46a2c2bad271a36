#include "internal/ctx/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel::ctx {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withCancel(root);
  auto grandchild = Context::withTimeout(child, 1h);
  std::atomic<int> calls = 0;
  grandchild->onCancel([&] { ++calls; });
  EXPECT_FALSE(grandchild->done());
  root->cancel();
  root->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_EQ(grandchild->err(), kCanceled);
  EXPECT_EQ(calls, 1);
  // A callback registered after cancellation runs at once.
  grandchild->onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineFiresAndParentDeadlineBounds) {
  auto parent = Context::withTimeout(Context::background(), 50ms);
  auto child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  EXPECT_LE(*child->deadline(), *parent->deadline());
  EXPECT_TRUE(child->waitFor(2s));
  EXPECT_EQ(child->err(), kDeadlineExceeded);
  EXPECT_EQ(parent->err(), kDeadlineExceeded);
}

// An owned deadline that its owner moves bounds what is derived after the
// move by the new time; what was derived before keeps the old one.
TEST(Context, AMovedOwnedDeadlineBoundsContextsDerivedAfterIt) {
  const auto first = Clock::now() + 1h;
  const auto later = first + 1h;
  auto owned = Context::withOwnedDeadline(first);
  auto before = Context::withDeadline(owned, later + 1h);
  owned->moveOwnedDeadline(later);
  auto after = Context::withDeadline(owned, later + 1h);
  EXPECT_EQ(owned->deadline(), later);
  EXPECT_EQ(before->deadline(), first);
  EXPECT_EQ(after->deadline(), later);
  EXPECT_FALSE(Context::background()->deadline());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto c = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c->cancel();
  });
  // True only when woken by the cancel: the wait's own end gives false.
  EXPECT_TRUE(c->waitFor(60s));
  t.join();
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto c = Context::withCancel(Context::background());
  bool ran = false;
  {
    CancelGuard guard(c, [&] { ran = true; });
  }
  c->cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel::ctx
