// One value read from the database and kept while the content generation
// and the database handle it was read in are still the current ones:
// every writer of what such values are read from moves the generation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/content_generation.h"
#include "store/db.h"

namespace lm {

template <class T>
class KeptForContent {
 public:
  // The kept value when it is still current, else null.
  std::shared_ptr<const T> Find(const DatabasePtr& db) const {
    std::lock_guard lock(mu_);
    if (value_ && content_ == ContentGeneration() && db_.lock() == db) return value_;
    return nullptr;
  }
  // Keeps v, read from db in generation `content` (read before the value),
  // unless the generation has moved since.
  void Keep(std::shared_ptr<const T> v, const DatabasePtr& db, uint64_t content) {
    if (ContentGeneration() != content) return;
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    content_ = content;
    db_ = db;
  }

 private:
  mutable std::mutex mu_;  // guards the three below
  std::shared_ptr<const T> value_;
  uint64_t content_ = 0;
  std::weak_ptr<Database> db_;
};

}  // namespace lm
