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

  Json& get() { return *v_; }
  const Json& get() const { return *v_; }
  Json& operator*() { return *v_; }
  const Json& operator*() const { return *v_; }
  Json* operator->() { return v_.get(); }
  const Json* operator->() const { return v_.get(); }
  // Member of an object (a null value becomes an object first).
  Json& operator[](std::string_view key);

 private:
  std::unique_ptr<Json> v_;
};

}  // namespace lm
