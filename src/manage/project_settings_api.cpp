// "/api/admin/projects": the project list, a project's display settings
// (written to its settings file, which the indexer lays over the brief on
// every pass, and to its row, which the site reads) and the purge of a
// missing project (project_purge.cpp).
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/i18n.h"
#include "core/content_generation.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "index/badges.h"
#include "index/project_links.h"
#include "index/project_row.h"
#include "manage/handlers.h"
#include "manage/project_covers.h"
#include "manage/project_purge.h"
#include "manage/projects.h"
#include "render/thumbs.h"
#include "render/unavailable.h"
#include "site/portal.h"
#include "store/db.h"
#include "store/projects.h"

namespace lm {

// Fills a local request and moves it out at the end, so on false `out` is unchanged. The getters
// share one error, which is tested once after the last of them.
bool decodeProjectSaveRequest(const Json& body, ProjectSaveRequest* out) {
  if (!body.is_object()) return false;
  ProjectSaveRequest q;
  Error err;
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"slug", &q.slug}, {"alias", &q.alias}, {"summary", &q.summary}, {"icon", &q.icon},
           {"cover", &q.cover}, {"website", &q.website}, {"demo", &q.demo}, {"badge", &q.badge},
           {"badge_color", &q.badge_color}, {"badge_position", &q.badge_position},
           {"announcement", &q.announcement}})
    json::GetString(body, key, field, &err);
  json::GetStringList(body, "demos", &q.demos, &err);
  // The two flags stay unset unless the getter reports a value, because their defaults differ:
  // projectOverrideFromSave takes an unset announcement_enabled as false and an unset visible as
  // true.
  bool flag = false;
  if (json::GetBool(body, "announcement_enabled", &flag, &err)) q.announcement_enabled = flag;
  if (json::GetBool(body, "visible", &flag, &err)) q.visible = flag;
  json::GetInt(body, "order", &q.order, &err);
  if (err) return false;
  *out = std::move(q);
  return true;
}

// Builds a whole new record from the request alone; nothing is merged from the stored settings, so
// a field left out is saved as its default. Only the website and the demos can refuse the save,
// with `invalid` naming which. An unacceptable cover is saved as "" without a message.
std::optional<ProjectOverride> projectOverrideFromSave(const ProjectSaveRequest& q, std::string* invalid) {
  ProjectOverride o;
  o.slug = Trim(q.slug);
  o.alias = Trim(q.alias);
  if (o.alias.empty()) o.alias = o.slug;
  o.summary = Trim(q.summary);
  o.icon = normalizeProjectIcon(q.icon);
  o.cover = normalizeProjectCover(q.cover);
  o.website = NormalizeWebsiteURL(q.website);
  // Blank input is a valid way to clear the website; only text that normalizes to nothing is
  // refused.
  if (!Trim(q.website).empty() && o.website.empty()) {
    *invalid = "website";
    return std::nullopt;
  }
  o.demos = MergeDemoURLs(q.demo, q.demos);
  // Refused only when no address is left of what was sent, so one usable demo is enough. A list
  // with any item in it counts as sent, even if the item is blank.
  if ((!Trim(q.demo).empty() || !q.demos.empty()) && o.demos.empty()) {
    *invalid = "demo";
    return std::nullopt;
  }
  // The single demo is the first of the merged list, so the two fields cannot disagree.
  o.demo = o.demos.empty() ? "" : o.demos.front();
  o.badge = Trim(q.badge);
  o.badge_color = Trim(q.badge_color);
  o.badge_position = NormalizeBadgePosition(q.badge_position);
  o.announcement = Trim(q.announcement);
  o.announcement_enabled = q.announcement_enabled.value_or(false);
  // Orders start at 1: 0 and -5 both become 100, while 1 stays 1.
  o.order = q.order < 1 ? 100 : q.order;
  o.visible = q.visible.value_or(true);
  return o;
}

namespace {

// Checks run from cheap to costly, and nothing is written until the slug, the row, the permission
// and the record have all passed. Then come the settings file, the row, the content generation and
// the thumbnails, in that order.
void SaveProject(http::Response& w, const http::Request& r, const Json& body) {
  ProjectSaveRequest q;
  if (!decodeProjectSaveRequest(body, &q)) return writeErr(w, 400, "invalid json");
  std::string slug = Trim(q.slug);
  if (slug.empty() || Contains(slug, "/") || Contains(slug, "..")) return writeErr(w, 400, "invalid slug");
  DatabasePtr db = GetDB();
  if (!db) return writeErr(w, 503, "database not ready");
  const std::string p = db->Prefix();
  auto found = FindProjectBySlug(*db, p, slug);
  // A failed lookup is no answer: the project may well exist.
  if (!found.ok()) return WriteDatabaseUnavailable(w, r, "project save", found.err);
  if (!found.value) return writeErr(w, 404, "project not found (reindex first)");
  // The permission is tied to the project's id, so the row has to be found first.
  if (!requireProjectPerm(w, r, "projects.edit", found.value->id, slug)) return;

  const std::string lang = http::Context(r).lang;
  std::string invalid;
  auto rec = projectOverrideFromSave(q, &invalid);
  if (!rec) {
    return writeErr(w, 400, TLang(lang, invalid == "website" ? "admin.project_website_invalid"
                                                              : "admin.project_demo_invalid"));
  }
  // The file and the row change together: when the row cannot follow,
  // the file is put back as it was.
  std::optional<ProjectOverride> before = LoadProjectConfigFile(slug);
  if (Error err = SaveProjectOverride(slug, *rec)) return writeSaveFailure(w, r, "[projects] save " + slug, err);
  // Placeholders are filled by position: the display values in the order of ProjectDisplaySetSQL,
  // then updated_at, then the slug for the WHERE.
  Args args = ProjectDisplayArgs(ProjectDisplayRowFromOverride(slug, *rec));
  args.emplace_back(timeutil::NowUnix());
  args.emplace_back(slug);
  auto upd = db->UpdatePrepared("UPDATE " + p + "projects SET " + ProjectDisplaySetSQL() + ", updated_at = ? WHERE slug = ?",
                                args);
  // Without an earlier settings file there is nothing to write back, so the one just made is
  // deleted. The result of putting it back is ignored; the reply reports the row's error.
  if (!upd.ok()) {
    (void)(before ? SaveProjectOverride(slug, *before) : DeleteProjectOverride(slug));
    if (upd.err.Is(Error::kUnavailable)) return WriteDatabaseUnavailable(w, r, "project save", upd.err);
    // The database's own text stays in the log.
    return writeSaveFailure(w, r, "[projects] save " + slug, upd.err, 500, "database error");
  }
  BumpContentGeneration();  // after the row, which pages read too
  // `found` was read before the update, so it still holds the old cover. Thumbnails are dropped by
  // display address, and a save that leaves the cover alone keeps them.
  std::string old_cover = projectCoverDisplayURL(found.value->cover);
  std::string new_cover = projectCoverDisplayURL(rec->cover);
  if (old_cover != new_cover) {
    PurgeThumbsForSrc(old_cover);
    PurgeThumbsForSrc(new_cover);
  }
  writeAdminLog(r, "project_save:" + slug);
  writeOK(w, Json{{"slug", slug}}, TLang(lang, "admin.saved"));
}

void ListProjects(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "projects.view")) return;
  Json colors = Json::object();
  for (const auto& [name, hex] : NamedBadgeColors()) colors[name] = hex;
  // The list is asked for with the caller's own id, not for the site as a whole.
  auto listed = listAdminProjects(currentAdminID(r));
  // A failed query is not an empty site: an empty list would read as "no projects".
  if (!listed.ok()) return WriteDatabaseUnavailable(w, r, "projects", listed.err);
  Json data = Json::object();
  data["projects"] = std::move(listed.value);
  data["badge_colors"] = std::move(colors);
  data["badge_positions"] = badgePositions();
  writeOK(w, data, "ok");
}

}  // namespace

// Being an administrator is checked here for every method; the finer permission is left to each
// branch, since saving and purging need the project's id and listing does not. A POST is a save
// unless its action is "purge" in any letter case, so an unknown action is also handled as a save.
void HandleAdminProjectsAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method == "GET") return ListProjects(w, r);
  if (r.method == "DELETE") return handleAdminProjectPurge(w, r, Trim(r.QueryValue("slug")));
  if (r.method != "POST") return writeErr(w, 405, "GET, POST or DELETE only");
  auto body = json::Parse(r.body);
  if (r.body_too_large || !body.ok() || !body.value.is_object()) return writeErr(w, 400, "invalid json");
  std::string action, slug;
  Error type_err;
  json::GetString(body.value, "action", &action, &type_err);
  // The error is tested first, so an action of the wrong type is not compared but falls to the 400
  // below instead of passing as a save.
  if (!type_err && EqualFoldASCII(Trim(action), "purge")) {
    json::GetString(body.value, "slug", &slug, &type_err);
    if (type_err) return writeErr(w, 400, "invalid json");
    return handleAdminProjectPurge(w, r, Trim(slug));
  }
  if (type_err) return writeErr(w, 400, "invalid json");
  // SaveProject reads the slug from the body itself; the local `slug` serves the purge alone.
  SaveProject(w, r, body.value);
}

}  // namespace lm
