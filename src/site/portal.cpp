#include "site/portal.h"

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/project_settings.h"
#include "core/strings.h"
#include "index/badges.h"
#include "index/entry_dates.h"
#include "index/indexer.h"
#include "render/templates.h"
#include "render/thumbs.h"
#include "render/unavailable.h"
#include "site/handlers.h"
#include "site/page_cache.h"
#include "site/rank.h"
#include "site/seo.h"

namespace lm {

namespace {

// A failed query of the hidden projects fails the list: shown without it,
// a hidden project's folder would be a card.
Result<Json> FolderCards() {
  Json cards = Json::array();
  ConfigPtr cfg = GetConfig();
  if (!cfg) return cards;
  auto folders = ListTopProjects(cfg->document.root);
  if (!folders.ok()) return cards;
  // Folders of hidden projects stay out of the public portal: hidden in
  // the database, or in their settings file when there is no database.
  std::vector<std::string> hidden;
  if (DatabasePtr db = GetDB()) {
    auto rows = db->GetAllPrepared("SELECT slug FROM " + db->Prefix() + "projects WHERE visible <> 1");
    if (!rows.ok()) return rows.err;
    for (const auto& row : rows.value) hidden.push_back(ToString(row, "slug"));
  }
  for (const auto& name : folders.value) {
    if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
    if (ProjectHiddenInSettings(name)) continue;
    cards.push_back(Json{{"slug", name}, {"alias", name}, {"summary", ""}, {"icon", "bx bx-code-alt"}, {"entry_count", 0}});
  }
  return cards;
}

std::string CardText(const Json& card, const char* key) {
  auto it = card.find(key);
  return it == card.end() ? "" : json::AsString(*it);
}

}  // namespace

std::string badgePosClass(std::string_view position) {
  std::string p = NormalizeBadgePosition(position);
  if (p == "top-right") return "badge-pos-tr";
  if (p == "bottom-left") return "badge-pos-bl";
  if (p == "bottom-right") return "badge-pos-br";
  return "badge-pos-tl";
}

void decoratePortalCard(Json& card) {
  card["url"] = "/" + CardText(card, "slug") + "/";
  auto last = card.find("last_entry_at");
  card["last_entry_display"] = FormatEntryDate(last == card.end() ? 0 : json::AsInt(*last));
  std::string cover = projectCoverDisplayURL(CardText(card, "cover"));
  card["cover"] = cover;
  card["cover_thumb"] = ThumbURL(cover, 600, 380);
  std::string pos = NormalizeBadgePosition(CardText(card, "badge_position"));
  card["badge_position"] = pos;
  card["badge_pos_class"] = badgePosClass(pos);
  card["badge_color_resolved"] = ResolveBadgeColor(CardText(card, "badge_color"));
}

Result<Json> loadPortalProjectCards() {
  Json cards = Json::array();
  DatabasePtr db = GetDB();
  if (db) {
    auto rows = db->GetAllPrepared(
        "SELECT id, slug, alias, summary, icon, cover, badge, badge_color, badge_position, entry_count, last_entry_at, "
        "sort_order FROM " + db->Prefix() + "projects WHERE visible = 1 ORDER BY last_entry_at DESC, sort_order ASC, slug ASC");
    // A failure is no empty site: the folders stand in only for a
    // database without visible projects.
    if (!rows.ok()) return rows.err;
    cards = RowsToJson(rows.value);
  }
  if (cards.empty()) {
    auto folders = FolderCards();
    if (!folders.ok()) return folders.err;
    cards = std::move(folders.value);
  }

  // Every brief in one query; the first (lowest id) of a project wins.
  std::map<int64_t, std::pair<int64_t, std::string>> briefs;
  if (db && !cards.empty()) {
    std::vector<int64_t> ids;
    for (const auto& card : cards)
      if (auto id = card.find("id"); id != card.end()) ids.push_back(json::AsInt(*id));
    auto [marks, args] = int64Placeholders(ids);
    if (!marks.empty()) {
      auto rows = db->GetAllPrepared("SELECT id, project_id, url_path FROM " + db->Prefix() + "entries WHERE project_id IN (" +
                                         marks + ") AND status = 1 AND entry_type = 'project'",
                                     args);
      if (rows.ok()) {
        for (const auto& row : rows.value) {
          int64_t pid = ToInt64(row, "project_id"), eid = ToInt64(row, "id");
          auto it = briefs.find(pid);
          if (it == briefs.end() || eid < it->second.first) briefs[pid] = {eid, ToString(row, "url_path")};
        }
      } else {
        LogDatabaseFailure("portal briefs", "/", rows.err);  // the page without them is not kept
      }
    }
  }
  for (auto& card : cards) {
    decoratePortalCard(card);
    auto id = card.find("id");
    if (id == card.end() || json::AsInt(*id) <= 0) continue;
    if (auto b = briefs.find(json::AsInt(*id)); b != briefs.end())
      card["brief_url"] = "/" + TrimLeftChars(b->second.second, "/");
  }
  enrichProjectsWithRankScore(cards);
  return cards;
}

namespace {

void RenderPortal(http::Response& w, const http::Request& r) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title.clear();
  td.SiteName = AppSiteName();
  td.SiteDescription = td.Description = AppSiteDescription();
  td.Keywords = AppSiteKeywords();
  auto cards = loadPortalProjectCards();
  if (!cards.ok()) return WriteDatabaseUnavailable(w, r, "portal projects", cards.err);
  td.Projects = std::move(cards.value);
  applyHomePageSEO(td, r);
  RenderTemplateR(w, r, "home.html", std::move(td));
}

}  // namespace

// Rank places and order follow every project's engagement.
void HandlePortal(http::Response& w, const http::Request& r) {
  ServeCachedPage(w, r, "portal", kSiteEngagement, RenderPortal);
}

}  // namespace lm
