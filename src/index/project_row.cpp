#include "index/project_row.h"

#include <vector>

#include "core/strings.h"
#include "core/utf8.h"
#include "index/badges.h"
#include "index/project_links.h"
#include "index/project_sync.h"

namespace lm {

const std::string& ProjectDisplayColumnsSQL() {
  static const std::string s =
      "alias, summary, icon, cover, website, demo, badge, badge_color, badge_position, announcement, "
      "announcement_enabled, sort_order, visible";
  return s;
}

const std::string& ProjectDisplaySetSQL() {
  static const std::string s = [] {
    std::vector<std::string> sets;
    for (const std::string& col : Split(ProjectDisplayColumnsSQL(), ", ")) sets.push_back(col + " = ?");
    return Join(sets, ", ");
  }();
  return s;
}

Args ProjectDisplayArgs(const ProjectDisplayRow& r) {
  return Args{r.alias,   r.summary,     r.icon,           r.cover,        r.website,
              r.demo,    r.badge,       r.badge_color,    r.badge_position, r.announcement,
              r.announcement_enabled, r.sort_order, r.visible};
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
  r.sort_order = o.order < 1 ? 100 : o.order;
  r.visible = o.visible.has_value() && !*o.visible ? 0 : 1;
  return r;
}

}  // namespace lm
