// The threads that run handlers, apart from the I/O threads: a request
// waits in a bounded queue, and one that finds it full is refused at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/message.h"

namespace lm::http {

// Handler threads in shards, one per I/O thread: a request goes to its I/O
// thread's shard, or to one with a waiting worker, so threads seldom meet
// on one lock. A worker whose shard is empty takes from the others before
// it sleeps.
class HandlerPool {
 public:
  void Start(int threads, size_t queue, int shards);
  // False when every worker is busy and the queue is full.
  bool Submit(std::function<void()> job, size_t hint);
  void Shutdown();

 private:
  struct Shard {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;   // guarded by mu
    std::atomic<size_t> size{0};           // q.size(), read without the lock
    // Workers waiting on cv that no job has claimed yet, and the claims
    // not yet taken up by a waking worker: a job wakes a worker of its
    // own, so two jobs never count on one sleeper. Both changed under mu.
    std::atomic<int> idle{0};
    int claimed = 0;
  };

  // Under s.mu: a waiting worker of s is woken for one job.
  static bool Claim(Shard& s);
  static bool Pop(Shard& s, std::function<void()>* job);
  bool OthersQueued(size_t own) const;
  bool Steal(size_t own, std::function<void()>* job);
  void Work(size_t own);

  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> load_{0};  // queued and running
  size_t cap_ = 0;               // threads plus queue places
  std::atomic<bool> stop_{false};
};

// Runs the handler; an escaping exception becomes a logged 500.
Response RunHandler(const Handler& h, const Request& r);
// The reply when the handler finishes without waiting; none when it would
// have waited.
std::optional<Response> RunHandlerWithoutWaiting(const Handler& h, const Request& r);

}  // namespace lm::http
