// A project's row as one typed value, read by its slug: a reader of a
// single project asks here rather than naming its own columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace lm {

struct Project {
  int64_t id = 0;
  std::string slug, alias, summary, icon, cover, website, demo;
  std::string badge, badge_color, badge_position;
  std::string announcement;
  bool announcement_enabled = false;
  int64_t sort_order = 0;
  bool visible = true;
  int64_t entry_count = 0;
  int64_t last_entry_at = 0;  // YYYYMMDD of the latest update entry
  std::string index_status;
  int64_t last_indexed_at = 0, created_at = 0, updated_at = 0;
};

// A row of the projects table; absent columns keep their defaults.
Project ProjectFromRow(const Row& row);
// The project as a row of the table again (flags as 0 or 1), for the
// readers that hand a row on as it is.
Row ProjectRow(const Project& p);

// The project of exactly that slug; none when no row has it.
Result<std::optional<Project>> FindProjectBySlug(Queryer& q, std::string_view prefix, std::string_view slug);

}  // namespace lm
