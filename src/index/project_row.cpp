/*
 * Maps a project's settings record to the display columns of its database row.
 * ProjectDisplayRowFromOverride fills in defaults and cleans the links; ProjectDisplayArgs then
 * cuts the texts to column size and lists them for binding. The column list, the SET text and the
 * arguments must keep the same order, because values are bound by position.
 */
#include "index/project_row.h"

#include <vector>

#include "core/strings.h"
#include "core/utf8.h"
#include "index/badges.h"
#include "index/project_links.h"
#include "index/project_sync.h"
#include "store/schema.h"

namespace lm {

const std::string& ProjectDisplayColumnsSQL() {
  static const std::string s =
      "alias, summary, icon, cover, website, demo, badge, badge_color, badge_position, announcement, "
      "announcement_enabled, sort_order, visible";
  return s;
}

// Derived from the column list by splitting at ", ", so a new column is added there only and must
// use the same separator.
const std::string& ProjectDisplaySetSQL() {
  static const std::string s = [] {
    std::vector<std::string> sets;
    for (const std::string& col : Split(ProjectDisplayColumnsSQL(), ", ")) sets.push_back(col + " = ?");
    return Join(sets, ", ");
  }();
  return s;
}

// Adding, removing or moving a value here needs the same change in ProjectDisplayColumnsSQL, or
// values land in the wrong columns.
Args ProjectDisplayArgs(const ProjectDisplayRow& r) {
  // Every text fits its column on both databases (MySQL would refuse the
  // whole project otherwise).
  return Args{FitColumn(r.alias, column_size::kProjectAlias),
              FitColumnBytes(r.summary, column_size::kTextBytes),
              FitColumn(r.icon, column_size::kIcon),
              FitColumn(r.cover, column_size::kCover),
              FitColumn(r.website, column_size::kWebsite),
              FitColumnBytes(r.demo, column_size::kTextBytes),
              FitColumn(r.badge, column_size::kBadge),
              FitColumn(r.badge_color, column_size::kBadgeColor),
              r.badge_position,
              FitColumnBytes(r.announcement, column_size::kTextBytes),
              r.announcement_enabled,
              r.sort_order,
              r.visible};
}

ProjectDisplayRow ProjectDisplayRowFromOverride(std::string_view slug, const ProjectOverride& o) {
  ProjectDisplayRow r;
  r.alias = o.alias.empty() ? std::string(slug) : o.alias;
  r.summary = o.summary;
  r.cover = o.cover;
  r.icon = o.icon.empty() ? kDefaultProjectIcon : o.icon;
  r.website = NormalizeWebsiteURL(o.website);
  r.demo = EncodeDemoURLs(MergeDemoURLs(o.demo, o.demos));
  r.badge = o.badge;
  r.badge_color = o.badge_color;
  r.badge_position = NormalizeBadgePosition(o.badge_position);
  r.announcement = utf8::TrimSpace(o.announcement);
  r.announcement_enabled = o.announcement_enabled.value_or(false) ? 1 : 0;
  // An order of 0 or below counts as not set.
  r.sort_order = o.order < 1 ? 100 : o.order;
  // An unset flag means visible; only an explicit false hides the project.
  r.visible = o.visible.has_value() && !*o.visible ? 0 : 1;
  return r;
}

}  // namespace lm
