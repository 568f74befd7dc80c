// Values kept by text key: the one bounded map of the program's memos. A
// full map starts over (simple, and bounded whatever the keys); whether a
// kept value still holds is for its user to judge (a generation, a time).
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
  explicit KeptByKey(size_t max_items) : max_items_(max_items) {}

  std::shared_ptr<const T> Find(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
  }
  void Put(const std::string& key, std::shared_ptr<const T> v) {
    std::unique_lock lock(mu_);
    if (items_.size() >= max_items_ && !items_.count(key)) items_.clear();
    items_[key] = std::move(v);
  }
  void Forget(const std::string& key) {
    std::unique_lock lock(mu_);
    items_.erase(key);
  }
  void Clear() {
    std::unique_lock lock(mu_);
    items_.clear();
  }

 private:
  const size_t max_items_;
  mutable std::shared_mutex mu_;  // guards items_
  std::unordered_map<std::string, std::shared_ptr<const T>> items_;
};

}  // namespace lm
