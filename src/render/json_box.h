// A JSON value held by pointer, so records that carry one (the page model)
// can be declared in headers that see only the forward declaration.
#pragma once

#include <memory>
#include <string_view>

#include "core/json.h"

namespace lm {

class JsonBox {
 public:
  JsonBox();  // null
  JsonBox(const Json& v);  // NOLINT: implicit on purpose
  JsonBox(Json&& v);       // NOLINT
  JsonBox(const JsonBox& o);
  JsonBox(JsonBox&& o) noexcept;
  JsonBox& operator=(const JsonBox& o);
  JsonBox& operator=(JsonBox&& o) noexcept;
  JsonBox& operator=(const Json& v);
  JsonBox& operator=(Json&& v);
  ~JsonBox();
  static JsonBox Array();   // []
  static JsonBox Object();  // {}
  // A box that reads `v` where it is, without a copy: `v` must not change
  // and must outlive the box, its copies and what is rendered of them.
  // Changing the box gives it a copy of its own first.
  static JsonBox Lend(const Json& v);
  // The value lent, or null when the box holds its own.
  const Json* lent() const { return lent_; }

  Json& get() { return Own(); }
  const Json& get() const {
    if (lent_) return *lent_;
    return *v_;
  }
  Json& operator*() { return Own(); }
  const Json& operator*() const { return get(); }
  Json* operator->() { return &Own(); }
  const Json* operator->() const { return &get(); }
  // Member of an object (a null value becomes an object first).
  Json& operator[](std::string_view key);

 private:
  Json& Own();
  std::unique_ptr<Json> v_;
  const Json* lent_ = nullptr;
};

}  // namespace lm
