/*
 * Holds a Json either as an own heap value or as a pointer to someone else's, and the lent pointer
 * wins while it is set. Constructors and moves keep v_ non-null, so members dereference it without
 * a check. Non-const access goes through Own(), which ends a loan by copying the value first.
 */
#include "render/json_box.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace lm {

JsonBox::JsonBox() : v_(std::make_unique<Json>()) {}
JsonBox::JsonBox(const Json& v) : v_(std::make_unique<Json>(v)) {}
JsonBox::JsonBox(Json&& v) : v_(std::make_unique<Json>(std::move(v))) {}
// Copying a lent box copies the pointer, not the value behind it.
JsonBox::JsonBox(const JsonBox& o)
    : v_(std::make_unique<Json>(o.lent_ ? Json() : *o.v_)), lent_(o.lent_) {}
JsonBox::JsonBox(JsonBox&& o) noexcept : v_(std::move(o.v_)), lent_(o.lent_) {
  // The source needs a new null value here, since its members dereference v_ unchecked.
  o.v_ = std::make_unique<Json>();
  o.lent_ = nullptr;
}
JsonBox& JsonBox::operator=(const JsonBox& o) {
  if (this == &o) return *this;
  *v_ = o.lent_ ? Json() : *o.v_;
  lent_ = o.lent_;
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& o) noexcept {
  std::swap(v_, o.v_);
  std::swap(lent_, o.lent_);
  return *this;
}
JsonBox& JsonBox::operator=(const Json& v) {
  *v_ = v;
  lent_ = nullptr;
  return *this;
}
JsonBox& JsonBox::operator=(Json&& v) {
  *v_ = std::move(v);
  lent_ = nullptr;
  return *this;
}
JsonBox JsonBox::Lend(const Json& v) {
  JsonBox b;
  b.lent_ = &v;
  return b;
}
Json& JsonBox::Own() {
  if (lent_) {
    *v_ = *lent_;
    lent_ = nullptr;
  }
  return *v_;
}
JsonBox::~JsonBox() = default;
JsonBox JsonBox::Array() { return JsonBox(Json::array()); }
JsonBox JsonBox::Object() { return JsonBox(Json::object()); }

Json& JsonBox::operator[](std::string_view key) {
  return json::Member(Own(), key);
}

}  // namespace lm
