// Values read from the database by key (a page and its visitor), each kept
// while the content generation, its project's engagement generation and
// the database handle it was read in are still the current ones. Bounded:
// a full memo starts afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/content_generation.h"
#include "site/page_cache.h"
#include "store/db.h"

namespace lm {

template <class T>
class KeptByKey {
 public:
  explicit KeptByKey(size_t max_items) : max_items_(max_items) {}

  // The value kept for `key` when it is still current.
  std::optional<T> Find(const std::string& key, const DatabasePtr& db) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    const Item& i = it->second;
    if (i.content != ContentGeneration() || i.engagement != ProjectEngagementGeneration(i.project_id) ||
        i.db.lock() != db)
      return std::nullopt;
    return i.value;
  }
  // Keeps `value` of project `project_id`, read from `db` in the
  // generations given (each read before the value).
  void Put(const std::string& key, T value, int64_t project_id, const DatabasePtr& db, uint64_t content,
           uint64_t engagement) {
    std::unique_lock lock(mu_);
    if (items_.size() >= max_items_) items_.clear();
    items_[key] = Item{content, engagement, project_id, db, std::move(value)};
  }

 private:
  struct Item {
    uint64_t content = 0, engagement = 0;
    int64_t project_id = 0;
    std::weak_ptr<Database> db;
    T value;
  };
  const size_t max_items_;
  mutable std::shared_mutex mu_;  // guards items_
  std::unordered_map<std::string, Item> items_;
};

}  // namespace lm
