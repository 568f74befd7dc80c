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

Result<std::optional<Project>> FindProjectBySlug(Queryer& q, std::string_view prefix, std::string_view slug) {
  auto row = q.GetRowPrepared("SELECT * FROM " + std::string(prefix) + "projects WHERE slug = ?", {std::string(slug)});
  if (!row.ok()) return row.err;
  if (!row.value) return std::optional<Project>();
  return std::optional<Project>(ProjectFromRow(*row.value));
}

}  // namespace lm
