// The display columns of a project row. The indexer writes them from a
// project's settings file on every pass and the back office's settings
// save writes them from what it stores in that file; both go through this
// one list, so the two never disagree on a column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/project_settings.h"
#include "store/db.h"

namespace lm {

struct ProjectDisplayRow {
  std::string alias, summary, icon, cover, website, demo, badge, badge_color, badge_position, announcement;
  int64_t announcement_enabled = 0, sort_order = 100, visible = 1;
};

// "alias, summary, icon, cover, website, demo, badge, badge_color,
// badge_position, announcement, announcement_enabled, sort_order, visible".
const std::string& ProjectDisplayColumnsSQL();
// The same as "alias = ?, summary = ?, ..., visible = ?".
const std::string& ProjectDisplaySetSQL();
// The values in the order of the list.
Args ProjectDisplayArgs(const ProjectDisplayRow& r);

// The row a settings record describes: the slug for a blank alias, the
// default icon for a blank one, the website normalised, the demo text and
// list merged, the badge position normalised, the announcement trimmed,
// order 100 below 1, visible unless the record says it is not.
ProjectDisplayRow ProjectDisplayRowFromOverride(std::string_view slug, const ProjectOverride& o);

}  // namespace lm
