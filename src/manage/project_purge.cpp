#include "manage/project_purge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

#include "admin/access.h"
#include "config/i18n.h"
#include "config/project_settings.h"
#include "core/content_generation.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "manage/docbase.h"
#include "manage/project_covers.h"
#include "render/thumbs.h"
#include "site/portal.h"
#include "site/rank.h"
#include "site/stats_db.h"
#include "site/traffic.h"
#include "store/permissions.h"
#include "store/projects.h"

namespace lm {

Json ProjectPurgeStats::ToJson() const {
  Json o = Json::object();
  o["slug"] = slug;
  o["entries"] = entries;
  o["comments"] = comments;
  o["reactions"] = reactions;
  o["page_stats"] = page_stats;
  o["index_jobs"] = index_jobs;
  o["fts"] = fts;
  return o;
}

namespace {

// Runs one group of deletions in a transaction; nothing of the group stays
// deleted unless all of it is.
template <typename Fn>
Error InTransaction(const DatabasePtr& db, const char* group, Fn fn) {
  auto tx = db->Begin();
  if (!tx.ok()) return Error::Wrap(fmt::format("begin {}", group), tx.err);
  if (Error err = fn(*tx.value)) return Error::Wrap(group, err);
  return Error::Wrap(fmt::format("commit {}", group), tx.value->Commit());
}

// n, or the error, of one deletion.
Error Count(Result<int64_t> done, int64_t* n) {
  if (!done.ok()) return done.err;
  *n += done.value;
  return Error();
}

}  // namespace

Result<ProjectPurgeStats> purgeMissingProject(const DatabasePtr& db, int64_t id, const std::string& slug) {
  BumpContentGenerationOnExit bump;
  if (!db || id <= 0 || slug.empty()) return Error("invalid project");
  // The traffic tables are made on the first counted view; a site that
  // never had one has none to delete from.
  if (Error err = ensureTrafficStatsSchema()) return Error::Wrap("traffic tables", err);
  const std::string p = db->Prefix();
  const Args by_id{id};
  ProjectPurgeStats st;
  st.slug = slug;
  // From here until the last group the portal's kept engagement totals
  // are stale; letting this go without Committed drops them.
  ProjectEngageChange engage;

  std::set<std::string> paths{"/" + slug};
  Error err = InTransaction(db, "entry rows", [&](Transaction& t) -> Error {
    auto rows = t.GetAllPrepared("SELECT id, url_path FROM " + p + "entries WHERE project_id = ?", by_id);
    if (!rows.ok()) return rows.err;
    st.entries = static_cast<int64_t>(rows.value.size());
    for (const Row& row : rows.value) {
      std::string u = Trim(ToString(row, "url_path"));
      if (StartsWith(u, "/")) u.erase(0, 1);
      if (!u.empty()) paths.insert("/" + u);
    }
    const std::string of_entries = " WHERE entry_id IN (SELECT id FROM " + p + "entries WHERE project_id = ?)";
    if (Error e = Count(t.DeletePrepared("DELETE FROM " + p + "reactions" + of_entries, by_id), &st.reactions)) return e;
    if (Error e = Count(t.DeletePrepared("DELETE FROM " + p + "comments" + of_entries, by_id), &st.comments)) return e;
    // Full-text rows are keyed by the entry id.
    if (db->Kind() == DBKind::kSQLite)
      return Count(t.DeletePrepared("DELETE FROM " + p + "entries_fts WHERE rowid IN (SELECT id FROM " + p +
                                        "entries WHERE project_id = ?)",
                                    by_id),
                   &st.fts);
    return Error();
  });
  if (err) return err;

  int64_t page_rows = 0;
  err = InTransaction(db, "statistics", [&](Transaction& t) -> Error {
    for (const std::string& path : paths)
      if (Error e = Count(t.DeletePrepared("DELETE FROM " + p + "page_stats WHERE url_path = ?", {path}), &page_rows))
        return e;
    return purgeProjectTraffic(StatsDB::In(t, db), id);
  });
  if (err) return err;
  st.page_stats = page_rows;

  // The row goes last and with its entries, so until this commits the
  // project is still listed as missing and can be purged again.
  int64_t jobs = 0, ignored = 0;
  err = InTransaction(db, "project", [&](Transaction& t) -> Error {
    if (Error e = Count(t.DeletePrepared("DELETE FROM " + p + "entries WHERE project_id = ?", by_id), &ignored)) return e;
    if (Error e = Count(t.DeletePrepared("DELETE FROM " + p + "index_jobs WHERE project_slug = ?", {slug}), &jobs))
      return e;
    if (Error e = Count(t.DeletePrepared("DELETE FROM " + p + "project_members WHERE project_id = ?", by_id), &ignored))
      return e;
    return Count(t.DeletePrepared("DELETE FROM " + p + "projects WHERE id = ?", by_id), &ignored);
  });
  if (err) return err;
  st.index_jobs = jobs;
  // Memberships changed for every administrator that had this project.
  InvalidateAdminACL(0);
  return st;
}

void handleAdminProjectPurge(http::Response& w, const http::Request& r, const std::string& slug) {
  if (slug.empty() || Contains(slug, "/") || Contains(slug, "..") || !isSafeAdminProjectSlug(slug))
    return writeErr(w, 400, "invalid slug");
  DatabasePtr db = GetDB();
  if (!db) return writeErr(w, 503, "database not ready");
  auto found = FindProjectBySlug(*db, db->Prefix(), slug);
  if (!found.ok()) {
    // Not "not found": the project may well exist.
    Logf("[projects] purge {}: {}", slug, found.err.message());
    return writeErr(w, 503, "database not ready");
  }
  if (!found.value) return writeErr(w, 404, "project not found");
  const Project& project = *found.value;
  int64_t id = project.id;
  if (!requireProjectPerm(w, r, "projects.purge", id, slug)) return;
  const std::string lang = http::Context(r).lang;
  if (!EqualFoldASCII(Trim(project.index_status), "missing"))
    return writeErr(w, 409, TLang(lang, "admin.project_purge_only_missing"));
  if (projectDocbaseDirExists(slug)) return writeErr(w, 409, TLang(lang, "admin.project_purge_dir_exists"));
  // The settings file goes before the rows: a purge cut short (a kill, a
  // failed statement) never leaves the file of a project whose row is gone.
  std::optional<ProjectOverride> settings = LoadProjectConfigFile(slug);
  if (Error err = DeleteProjectOverride(slug)) return writeSaveFailure(w, r, "[projects] purge " + slug, err);
  auto purged = purgeMissingProject(db, id, slug);
  if (!purged.ok()) {
    if (settings) (void)SaveProjectOverride(slug, *settings);
    // The database's own text stays in the log.
    return writeSaveFailure(w, r, "[projects] purge " + slug, purged.err, 500, "database error");
  }
  std::string cover = project.cover;
  removeReplacedProjectCovers(slug, "", cover);
  PurgeThumbsForSrc(projectCoverDisplayURL(cover));
  writeAdminLog(r, "project_purge:" + slug);
  writeOK(w, purged.value.ToJson(), TLang(lang, "admin.project_purged"));
}

}  // namespace lm
