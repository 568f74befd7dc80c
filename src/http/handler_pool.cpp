/*
 * Runs queued jobs on a fixed set of threads and turns handler failures into replies. Submit
 * counts a job into load_, queues it on one shard and wakes a sleeper; Work pops or steals it,
 * runs it and gives the place back. Each shard's mutex guards its queue, while the atomic counters
 * let other threads look without locking. Start must come before Submit, and Shutdown drains the
 * queues before it returns.
 */
#include "http/handler_pool.h"

#include <algorithm>
#include <exception>

#include "core/log.h"
#include "core/no_wait.h"

namespace lm::http {

void HandlerPool::Start(int threads, size_t queue, int shards) {
  cap_ = queue + static_cast<size_t>(threads);
  // At most one shard per thread, so each shard has a worker when there are threads. All shards
  // are built before the first thread starts, because workers walk the whole list.
  shards = std::clamp(shards, 1, std::max(threads, 1));
  for (int i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i, shards] { Work(static_cast<size_t>(i % shards)); });
}

bool HandlerPool::Submit(std::function<void()> job, size_t hint) {
  if (shards_.empty()) return false;
  // Adds first and judges the old value, so racing callers cannot share the last place. With 8
  // threads and 100 queue places, the 109th unfinished job is refused and its count undone.
  if (load_.fetch_add(1, std::memory_order_acq_rel) >= cap_) {
    load_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  const size_t n = shards_.size();
  size_t pick = hint % n;
  // Idle counts are only a hint here; Claim decides under the lock.
  for (size_t k = 0; k < n; ++k)
    if (shards_[(hint + k) % n]->idle.load(std::memory_order_relaxed) > 0) {
      pick = (hint + k) % n;
      break;
    }
  Shard& s = *shards_[pick];
  bool wake;
  {
    std::lock_guard lock(s.mu);
    if (stop_.load(std::memory_order_acquire)) {
      load_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    s.q.push_back(std::move(job));
    // The size is published before the idle counts elsewhere are read, while a worker raises idle
    // before reading sizes. Both sides need the default sequential order, or a job and a sleeper
    // could miss each other.
    s.size.store(s.q.size());
    wake = Claim(s);
  }
  if (wake) {
    s.cv.notify_one();
    return true;
  }
  // Nobody waits there: a waiting worker elsewhere takes it over.
  for (size_t k = 1; k < n; ++k) {
    Shard& o = *shards_[(pick + k) % n];
    if (o.idle.load() == 0) continue;
    std::lock_guard lock(o.mu);
    if (Claim(o)) {
      o.cv.notify_one();
      break;
    }
  }
  return true;
}

void HandlerPool::Shutdown() {
  stop_.store(true, std::memory_order_release);
  for (auto& s : shards_) {
    // Taking the lock means no worker is between its stop test and its wait, where it would miss
    // the notification.
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

bool HandlerPool::Claim(Shard& s) {
  if (s.idle.load() == 0) return false;
  s.idle.fetch_sub(1);
  ++s.claimed;
  return true;
}

bool HandlerPool::Pop(Shard& s, std::function<void()>* job) {
  if (s.q.empty()) return false;
  *job = std::move(s.q.front());
  s.q.pop_front();
  s.size.store(s.q.size(), std::memory_order_release);
  return true;
}

bool HandlerPool::OthersQueued(size_t own) const {
  for (size_t k = 1; k < shards_.size(); ++k)
    if (shards_[(own + k) % shards_.size()]->size.load() > 0) return true;
  return false;
}

// The caller must not hold its own shard's lock, or two workers stealing from each other could
// deadlock.
bool HandlerPool::Steal(size_t own, std::function<void()>* job) {
  const size_t n = shards_.size();
  for (size_t k = 1; k < n; ++k) {
    Shard& s = *shards_[(own + k) % n];
    if (s.size.load(std::memory_order_acquire) == 0) continue;
    std::lock_guard lock(s.mu);
    if (Pop(s, job)) return true;
  }
  return false;
}

void HandlerPool::Work(size_t own) {
  Shard& s = *shards_[own];
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(s.mu);
      while (!Pop(s, &job)) {
        lock.unlock();
        if (Steal(own, &job)) break;
        lock.lock();
        // The lock was released during the steal, so a job may have arrived here meanwhile.
        if (!s.q.empty()) continue;
        // Queued work still runs after a stop; then the worker ends.
        if (stop_.load(std::memory_order_acquire)) return;
        // Announced before the last look at the others: a job queued
        // elsewhere meanwhile either shows here or finds this sleeper.
        s.idle.fetch_add(1);
        if (OthersQueued(own)) {
          s.idle.fetch_sub(1);
          continue;
        }
        s.cv.wait(lock);
        // Woken for a job (a claim), or by a stop or spuriously.
        if (s.claimed > 0)
          --s.claimed;
        else
          s.idle.fetch_sub(1);
      }
    }
    job();
    // Frees what the job captured before its place is given back.
    job = nullptr;
    load_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

Response RunHandler(const Handler& h, const Request& r) {
  Response w;
  try {
    h(w, r);
  } catch (const std::exception& e) {
    Logf("http: panic serving {}: {}", r.path, e.what());
    // Drops whatever the handler had already written, so no half reply goes out with the 500.
    w = Response();
    WriteText(w, 500, "Internal Server Error");
  }
  return w;
}

std::optional<Response> RunHandlerWithoutWaiting(const Handler& h, const Request& r) {
  NoWaitScope scope;
  try {
    // Relies on WouldWait not being a std::exception, which RunHandler would turn into a 500.
    // Effects the handler had before it would have waited remain.
    return RunHandler(h, r);
  } catch (const WouldWait&) {
    return std::nullopt;
  }
}

}  // namespace lm::http
