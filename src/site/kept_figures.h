// What a page read from the database, kept by text key while the content
// generation, its project's engagement generation and the database handle
// it was read in are still the current ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/content_generation.h"
#include "core/kept_by_key.h"
#include "site/page_cache.h"
#include "store/db.h"

namespace lm {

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
