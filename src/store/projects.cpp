/*
 * Translates between a row of the projects table and the typed Project, and looks one up by slug.
 * ProjectFromRow and ProjectRow name the same 21 columns, so a new column has to be added to both,
 * or it is lost when a row passes through Project.
 */
#include "store/projects.h"

namespace lm {

Project ProjectFromRow(const Row& row) {
  Project p;
  p.id = ToInt64(row, "id");
  p.slug = ToString(row, "slug");
  p.alias = ToString(row, "alias");
  p.summary = ToString(row, "summary");
  p.icon = ToString(row, "icon");
  p.cover = ToString(row, "cover");
  p.website = ToString(row, "website");
  p.demo = ToString(row, "demo");
  p.badge = ToString(row, "badge");
  p.badge_color = ToString(row, "badge_color");
  p.badge_position = ToString(row, "badge_position");
  p.announcement = ToString(row, "announcement");
  // The two flags are read differently: a stored 2 counts as enabled here, while visible below
  // accepts just 1. ProjectRow then writes them back as 1 and 0.
  p.announcement_enabled = ToInt64(row, "announcement_enabled") != 0;
  p.sort_order = ToInt64(row, "sort_order");
  p.visible = ToInt64(row, "visible") == 1;
  p.entry_count = ToInt64(row, "entry_count");
  p.last_entry_at = ToInt64(row, "last_entry_at");
  p.index_status = ToString(row, "index_status");
  p.last_indexed_at = ToInt64(row, "last_indexed_at");
  p.created_at = ToInt64(row, "created_at");
  p.updated_at = ToInt64(row, "updated_at");
  return p;
}

Row ProjectRow(const Project& p) {
  // Gives the flags the same int64_t type as the other integer columns.
  auto flag = [](bool b) { return int64_t{b ? 1 : 0}; };
  return Row{{"id", p.id},
             {"slug", p.slug},
             {"alias", p.alias},
             {"summary", p.summary},
             {"icon", p.icon},
             {"cover", p.cover},
             {"website", p.website},
             {"demo", p.demo},
             {"badge", p.badge},
             {"badge_color", p.badge_color},
             {"badge_position", p.badge_position},
             {"announcement", p.announcement},
             {"announcement_enabled", flag(p.announcement_enabled)},
             {"sort_order", p.sort_order},
             {"visible", flag(p.visible)},
             {"entry_count", p.entry_count},
             {"last_entry_at", p.last_entry_at},
             {"index_status", p.index_status},
             {"last_indexed_at", p.last_indexed_at},
             {"created_at", p.created_at},
             {"updated_at", p.updated_at}};
}

// The prefix is joined into the text because a table name cannot be a bound parameter; the slug is
// bound. It is compared as given, so callers trim it first, as ResolveProjectIDBySlug does.
Result<std::optional<Project>> FindProjectBySlug(Queryer& q, std::string_view prefix, std::string_view slug) {
  auto row = q.GetRowPrepared("SELECT * FROM " + std::string(prefix) + "projects WHERE slug = ?", {std::string(slug)});
  if (!row.ok()) return row.err;
  // An explicit empty optional makes "no such project" a success, distinct from the error above.
  if (!row.value) return std::optional<Project>();
  return std::optional<Project>(ProjectFromRow(*row.value));
}

}  // namespace lm
