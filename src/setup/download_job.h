// What the background download jobs share: the status fields and their
// JSON, and the one job slot whose status is kept under a lock and
// rewritten to a status file on every change.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/fs.h"
#include "core/json.h"
#include "core/timeutil.h"

namespace lm {

struct downloadStatus {
  std::string State;  // "idle", "running", then the job's own end states
  std::string Filename;
  int64_t Received = 0;
  int64_t Total = 0;
  int Percent = 0;
  int64_t SpeedBPS = 0;
  std::string Error;
  int64_t UpdatedAt = 0;
};

// The shared fields after "state" (and whatever a job puts next to it).
inline void putDownloadStatus(Json& o, const downloadStatus& s) {
  if (!s.Filename.empty()) o["filename"] = s.Filename;
  o["received"] = s.Received;
  o["total"] = s.Total;
  o["percent"] = s.Percent;
  o["speed_bps"] = s.SpeedBPS;
  if (!s.Error.empty()) o["error"] = s.Error;
  o["updated_at"] = s.UpdatedAt;
}

// One job at a time. Every status change is stamped and written to
// `status_file` (under cache/) outside the lock.
template <typename Status>
class downloadJob {
 public:
  downloadJob(const char* status_file, Json (*to_json)(const Status&)) : file_(status_file), to_json_(to_json) {}

  // Takes the slot; false while another job holds it.
  bool TryClaim() {
    std::lock_guard lock(mu_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }

  // Frees the slot; `also` runs under the same lock.
  template <typename F>
  void Release(F also) {
    std::lock_guard lock(mu_);
    busy_ = false;
    also();
  }
  void Release() {
    Release([] {});
  }

  template <typename F>
  void Set(F change) {
    Status copy;
    {
      std::lock_guard lock(mu_);
      if (st_.State.empty()) st_.State = "idle";
      change(st_);
      st_.UpdatedAt = timeutil::NowUnix();
      copy = st_;
    }
    persist(copy);
  }

  // The job's last change: the final state and the free slot appear
  // together, so whoever sees the end may start the next job at once.
  template <typename F>
  void Finish(F change) {
    Status copy;
    {
      std::lock_guard lock(mu_);
      change(st_);
      st_.UpdatedAt = timeutil::NowUnix();
      busy_ = false;
      copy = st_;
    }
    persist(copy);
  }

  Status Snapshot() {
    std::lock_guard lock(mu_);
    Status s = st_;
    if (s.State.empty()) s.State = "idle";
    return s;
  }

  // Back to "idle" unless a job holds the slot or runs; tested and cleared
  // under one lock, so a job that starts meanwhile keeps its status.
  void Dismiss() {
    Status copy;
    {
      std::lock_guard lock(mu_);
      if (busy_ || st_.State == "running") return;
      st_ = Status();
      st_.State = "idle";
      st_.UpdatedAt = timeutil::NowUnix();
      copy = st_;
    }
    persist(copy);
  }

  // Runs f(status, busy) under the lock, for what is guarded with them.
  template <typename F>
  auto Locked(F f) {
    std::lock_guard lock(mu_);
    return f(st_, busy_);
  }

 private:
  void persist(const Status& s) {
    if (fs::MkdirAll("cache", 0755)) return;
    (void)fs::WriteFileAtomic(file_, json::Compact(to_json_(s)), 0644);
  }

  const char* file_;
  Json (*to_json_)(const Status&);
  std::mutex mu_;
  Status st_;
  bool busy_ = false;
};

}  // namespace lm
