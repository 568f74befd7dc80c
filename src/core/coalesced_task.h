// One piece of work run on a thread of its own whenever it is asked for:
// asks that come while it waits or runs make one more run, not one each.
// Never destroyed once made (the thread outlives the statics at exit).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace lm {

class CoalescedTask {
 public:
  explicit CoalescedTask(std::function<void()> run) : run_(std::move(run)) {}
  CoalescedTask(const CoalescedTask&) = delete;
  CoalescedTask& operator=(const CoalescedTask&) = delete;

  void Ask() {
    std::lock_guard lock(mu_);
    asked_ = true;
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return asked_; });
        asked_ = false;
      }
      run_();
    }
  }

  const std::function<void()> run_;
  std::mutex mu_;  // guards the two below
  bool asked_ = false;
  bool started_ = false;
  std::condition_variable cv_;
};

}  // namespace lm
