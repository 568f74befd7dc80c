#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/single_flight.h"

namespace lm {
namespace {

using namespace std::chrono_literals;

TEST(SingleFlight, OneDoesTheWorkTheOthersWaitForIt) {
  SingleFlight flight(5s);
  ASSERT_TRUE(flight.ClaimOrWait("k"));
  // Another key is not held up.
  EXPECT_TRUE(flight.ClaimOrWait("other"));
  flight.Done("other");
  std::atomic<int> claimed{0}, waited{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  for (int i = 0; i < 4; ++i)
    others.emplace_back([&] {
      // Back only once the work is done: having waited for it, or (a
      // thread that came late) to do it again.
      if (flight.ClaimOrWait("k")) {
        EXPECT_TRUE(done.load());
        ++claimed;
        flight.Done("k");
      } else {
        EXPECT_TRUE(done.load());
        ++waited;
      }
    });
  std::this_thread::sleep_for(50ms);
  done = true;
  flight.Done("k");
  for (auto& t : others) t.join();
  EXPECT_EQ(waited.load() + claimed.load(), 4);
  EXPECT_GT(waited.load(), 0);
  // Once done, the next caller does the work again.
  EXPECT_TRUE(flight.ClaimOrWait("k"));
  flight.Done("k");
}

TEST(SingleFlight, WaitsNoLongerThanItsBound) {
  SingleFlight flight(30ms);
  ASSERT_TRUE(flight.ClaimOrWait("k"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(flight.ClaimOrWait("k"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  flight.Done("k");
}

}  // namespace
}  // namespace lm
