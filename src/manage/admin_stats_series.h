// Series of the admin statistics that other back-office pages show too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"

namespace lm {

// One project's updates in one month.
struct monthProjAgg {
  std::string slug;
  std::string name;  // trimmed alias, else the slug
  int64_t count = 0;
  int64_t order = 0;  // the project's sort_order
};

// Count descending, then sort_order ascending, then slug.
std::vector<monthProjAgg> sortedActiveProjectsForMonth(const std::map<std::string, monthProjAgg>& by_slug);

// Active projects (with published updates) per month over the last
// `months` months (6 when below 1), current month included:
// {"labels": ["YYYY-MM"...], "counts", "names": [[text...]...],
//  "months": [{"month", "count", "projects": [{"slug", "name", "count"}], "names"}]}.
Json loadMonthlyActiveProjectsSeries(int64_t months);

}  // namespace lm
