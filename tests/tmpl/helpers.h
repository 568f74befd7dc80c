// Small helpers shared by the template engine's tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tmpl/tmpl.h"

namespace lm::tmpl::testing {

struct Rendered {
  std::string out;
  std::string err;  // empty on success; parse or execution error
};

// Parses one template named "t" and executes it with data.
inline Rendered Render(const std::string& text, const Json& data = Json::object(), const FuncMap& funcs = {},
                       const FuncMap* overrides = nullptr) {
  Rendered r;
  std::shared_ptr<const Set> set;
  if (Error err = Set::Parse({{"t", text, ""}}, funcs, &set)) {
    r.err = err.message();
    return r;
  }
  if (Error err = set->Execute("t", data, overrides, r.out)) r.err = err.message();
  return r;
}

}  // namespace lm::tmpl::testing
