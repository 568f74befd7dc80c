// The admin project list shared by the projects page, the projects API and
// the entries page's project picker.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "core/strings.h"
#include "http/url.h"
#include "index/badges.h"
#include "index/entry_dates.h"
#include "index/project_links.h"
#include "index/project_sync.h"
#include "manage/projects.h"
#include "render/thumbs.h"
#include "site/portal.h"
#include "store/db.h"

namespace lm {

namespace {

// A row without the key reads as an empty string, so the enrichment runs on rows that lack a
// column.
std::string Text(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? std::string() : json::AsString(*it);
}

int64_t Int(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? 0 : json::AsInt(*it);
}

// An empty settings field means "not set" and leaves the row's own value standing, so a settings
// record cannot blank a column this way.
void SetIfNotEmpty(Json& row, const char* key, const std::string& value) {
  if (!value.empty()) row[key] = value;
}

// The display keys of one row, in place, after its settings were merged.
void EnrichRow(Json& row) {
  row["icon"] = normalizeProjectIcon(Text(row, "icon"));
  std::string website = NormalizeWebsiteURL(Text(row, "website"));
  row["website"] = website;
  row["website_host"] = WebsiteHost(website);
  // The stored text has to be decoded before "demo" is overwritten below: from then on that key
  // holds only the first address, and the full list lives in "demos" and "demos_json".
  std::vector<std::string> demos = DecodeDemoURLs(Text(row, "demo"));
  row["demos"] = DemoLinkViews(demos);
  row["demos_json"] = DemoURLsJSON(demos);
  row["demo"] = demos.empty() ? "" : demos.front();
  row["demo_host"] = demos.empty() ? "" : WebsiteHost(demos.front());
  row["badge_position"] = NormalizeBadgePosition(Text(row, "badge_position"));
  row["badge_color_resolved"] = ResolveBadgeColor(Text(row, "badge_color"));
  row["announcement_enabled"] = Int(row, "announcement_enabled") == 1;
  // "is_missing" must already be a boolean in the row: on an absent key the conversion would
  // throw. A missing project shows as not visible even when its column says 1.
  row["visible"] = Int(row, "visible") == 1 && !row["is_missing"].get<bool>();
  std::string cover = projectCoverDisplayURL(Text(row, "cover"));
  row["cover_url"] = cover;
  row["cover_thumb_url"] = ThumbURL(cover, 144, 90);
  row["has_cover"] = !cover.empty();
  row["last_indexed_display"] = formatUnixDisplay(Int(row, "last_indexed_at"));
}

}  // namespace

std::string normalizeProjectIcon(std::string_view text) {
  std::string s = Trim(text);
  // A text that fails to decode, or decodes to blanks, stays as it was. For example
  // "bx%20%20bx-code" decodes to two words with two blanks between them, and the join below makes
  // it "bx bx-code".
  if (Contains(s, "%")) {
    if (auto decoded = http::Unescape(s, true); decoded && !Trim(*decoded).empty()) s = Trim(*decoded);
  }
  s = Join(Fields(s), " ");
  return s.empty() ? kDefaultProjectIcon : s;
}

void mergeOverrideIntoRow(Json& row, const ProjectOverride& o) {
  SetIfNotEmpty(row, "alias", o.alias);
  SetIfNotEmpty(row, "summary", o.summary);
  SetIfNotEmpty(row, "icon", o.icon);
  SetIfNotEmpty(row, "cover", o.cover);
  SetIfNotEmpty(row, "website", o.website);
  SetIfNotEmpty(row, "badge", o.badge);
  SetIfNotEmpty(row, "badge_color", o.badge_color);
  SetIfNotEmpty(row, "badge_position", o.badge_position);
  SetIfNotEmpty(row, "announcement", o.announcement);
  // The single address and the list become one encoded text, the form EnrichRow later decodes from
  // the same key.
  SetIfNotEmpty(row, "demo", EncodeDemoURLs(MergeDemoURLs(o.demo, o.demos)));
  // These two are optionals because false is a real choice here: a set false writes 0 over a
  // stored 1, while an unset field changes nothing. They are written as numbers since EnrichRow
  // compares with 1.
  if (o.announcement_enabled) row["announcement_enabled"] = *o.announcement_enabled ? 1 : 0;
  if (o.visible) row["visible"] = *o.visible ? 1 : 0;
  if (o.order > 0) row["sort_order"] = o.order;
}

const std::vector<std::string>& badgePositions() {
  static const std::vector<std::string> v{"top-left", "top-right", "bottom-left", "bottom-right"};
  return v;
}

Result<Json> listAdminProjects(int64_t admin_id) {
  Json out = Json::array();
  DatabasePtr db = GetDB();
  if (!db) return out;
  auto rows = db->GetAllPrepared(
      "SELECT id, slug, alias, summary, icon, cover, website, demo, badge, badge_color, badge_position, announcement, "
      "announcement_enabled, sort_order, visible, entry_count, last_indexed_at, index_status FROM " +
      db->Prefix() + "projects ORDER BY sort_order ASC, slug ASC");
  if (!rows.ok()) return rows.err;
  // Rows are narrowed to the administrator's projects first, so settings are merged and display
  // keys built only for what is returned.
  Rows mine = filterProjectsByAdminAccess(admin_id, std::move(rows.value));
  auto overrides = GetProjectOverrides();
  for (const Row& r : mine) {
    Json row = RowToJson(r);
    std::string slug = ToString(r, "slug");
    // Trimmed and lower-cased before the comparison, so a stored " Missing " still marks the
    // project as missing.
    std::string status = ToLowerASCII(Trim(ToString(r, "index_status")));
    row["index_status"] = status;
    row["is_missing"] = status == "missing";
    row["url"] = "/" + slug + "/";
    // The merge comes before EnrichRow, which derives hosts, cover addresses and colours from the
    // merged values; the other way round they would describe the bare database row.
    if (auto it = overrides.find(slug); it != overrides.end()) mergeOverrideIntoRow(row, it->second);
    EnrichRow(row);
    out.push_back(std::move(row));
  }
  return out;
}

std::string normalizeProjectsTab(std::string_view tab) {
  std::string t = ToLowerASCII(Trim(tab));
  if (t == "ok" || t == "active" || t == "normal") return "normal";
  if (t == "lost" || t == "orphan" || t == "missing") return "missing";
  return "all";
}

bool projectRowIsMissing(const Json* row) {
  if (!row || !row->is_object()) return false;
  // The boolean wins over the status text: a row with is_missing false and index_status "missing"
  // counts as present.
  if (auto it = row->find("is_missing"); it != row->end() && it->is_boolean()) return it->get<bool>();
  return EqualFoldASCII(Text(*row, "index_status"), "missing");
}

Json filterAdminProjectsByTab(const Json& rows, std::string_view tab) {
  // Tabs are compared exactly, so callers pass the result of normalizeProjectsTab; a raw "lost"
  // would give an empty list.
  if (tab.empty() || tab == "all") return rows;
  Json out = Json::array();
  if (tab != "missing" && tab != "normal") return out;
  // One comparison serves both tabs: for "normal" the right side is false, which keeps the rows
  // that are not missing.
  for (const Json& row : rows)
    if (projectRowIsMissing(&row) == (tab == "missing")) out.push_back(row);
  return out;
}

}  // namespace lm
