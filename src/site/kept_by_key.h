// Values kept by text key for the pages' hot paths. KeptByKey is the one
// bounded map (a full map starts over: simple, and bounded whatever the
// keys), by items and, when given, by the bytes each value is said to
// take; KeptFigures keeps what a page read from the database while the
// content generation, its project's engagement generation and the
// database handle it was read in are still the current ones.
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
  // max_bytes 0: bounded by items alone.
  explicit KeptByKey(size_t max_items, size_t max_bytes = 0) : max_items_(max_items), max_bytes_(max_bytes) {}

  std::shared_ptr<const T> Find(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second.value;
  }
  // A value over the byte bound is not kept.
  void Put(const std::string& key, std::shared_ptr<const T> v, size_t bytes = 0) {
    bytes += key.size();
    if (max_bytes_ && bytes > max_bytes_) return;
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end()) {
      bytes_ -= it->second.bytes;
      items_.erase(it);
    }
    if (items_.size() >= max_items_ || (max_bytes_ && bytes_ + bytes > max_bytes_)) {
      items_.clear();
      bytes_ = 0;
    }
    bytes_ += bytes;
    items_.emplace(key, Item{std::move(v), bytes});
  }
  void Forget(const std::string& key) {
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return;
    bytes_ -= it->second.bytes;
    items_.erase(it);
  }

 private:
  struct Item {
    std::shared_ptr<const T> value;
    size_t bytes = 0;
  };
  const size_t max_items_, max_bytes_;
  mutable std::shared_mutex mu_;  // guards items_ and bytes_
  std::unordered_map<std::string, Item> items_;
  size_t bytes_ = 0;
};

template <class T>
class KeptFigures {
 public:
  explicit KeptFigures(size_t max_items, size_t max_bytes = 0) : items_(max_items, max_bytes) {}

  // The value kept for `key` when it is still current.
  std::optional<T> Find(const std::string& key, const DatabasePtr& db) const {
    auto i = items_.Find(key);
    if (!i || i->content != ContentGeneration() || i->engagement != ProjectEngagementGeneration(i->project_id) ||
        i->db.lock() != db)
      return std::nullopt;
    return i->value;
  }
  // Keeps `value` of project `project_id`, read from `db` in the
  // generations given (each read before the value); `bytes` is what it
  // takes.
  void Put(const std::string& key, T value, int64_t project_id, const DatabasePtr& db, uint64_t content,
           uint64_t engagement, size_t bytes = 0) {
    items_.Put(key, std::make_shared<const Item>(Item{content, engagement, project_id, db, std::move(value)}), bytes);
  }

 private:
  struct Item {
    uint64_t content = 0, engagement = 0;
    int64_t project_id = 0;
    std::weak_ptr<Database> db;
    T value;
  };
  KeptByKey<Item> items_;
};

}  // namespace lm
