#include "render/json_box.h"

#include <nlohmann/json.hpp>

namespace lm {

JsonBox::JsonBox() : v_(std::make_unique<Json>()) {}
JsonBox::JsonBox(const Json& v) : v_(std::make_unique<Json>(v)) {}
JsonBox::JsonBox(Json&& v) : v_(std::make_unique<Json>(std::move(v))) {}
JsonBox::JsonBox(const JsonBox& o) : v_(std::make_unique<Json>(*o.v_)) {}
JsonBox::JsonBox(JsonBox&& o) noexcept : v_(std::move(o.v_)) { o.v_ = std::make_unique<Json>(); }
JsonBox& JsonBox::operator=(const JsonBox& o) {
  if (this != &o) *v_ = *o.v_;
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& o) noexcept {
  std::swap(v_, o.v_);
  return *this;
}
JsonBox& JsonBox::operator=(const Json& v) {
  *v_ = v;
  return *this;
}
JsonBox& JsonBox::operator=(Json&& v) {
  *v_ = std::move(v);
  return *this;
}
JsonBox::~JsonBox() = default;
JsonBox JsonBox::Array() { return JsonBox(Json::array()); }
JsonBox JsonBox::Object() { return JsonBox(Json::object()); }

Json& JsonBox::operator[](std::string_view key) {
  if (v_->is_null()) *v_ = Json::object();
  return (*v_)[std::string(key)];
}

}  // namespace lm
