// Values kept by text key: the one bounded map of the program's memos, by
// items and, when given, by bytes. A full map starts over (simple, and
// bounded whatever the keys); whether a kept value still holds is for its
// user to judge (a generation, a time).
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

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
  // `bytes` is what the value is said to take; one over the byte bound is
  // not kept.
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
  void Clear() {
    std::unique_lock lock(mu_);
    items_.clear();
    bytes_ = 0;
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

}  // namespace lm
