// "/api/admin/projects/create": a new project folder with a starter brief,
// and its row so the back office lists it before the first reindex.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/config.h"
#include "config/custom_pages.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "http/envelope.h"
#include "http/guards.h"
#include "index/project_row.h"
#include "manage/docbase.h"
#include "manage/handlers.h"
#include "manage/projects.h"
#include "store/db.h"
#include "store/permissions.h"
#include "store/projects.h"

namespace lm {

namespace {

// The alias lands in the starter brief's front matter: a line break in it
// would add keys of its own.
bool IsOneLine(std::string_view text) {
  if (!utf8::Valid(text)) return false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t cp = utf8::Decode(text, i, &len);
    if (utf8::IsControl(cp) || cp == 0x2028 || cp == 0x2029) return false;
    i += len;
  }
  return true;
}

std::string StarterBrief(const std::string& alias) {
  return "---\ntitle: " + alias + "\ntype: project\n---\n\n# " + alias +
         "\n\nProject changelog home. Add dated update files as `YYYY-MM-DD-slug.md`.\n";
}

// The new row, and the creator's membership when it is bound to projects,
// in one transaction: either both exist or neither.
Result<int64_t> InsertProjectRow(Database& db, const std::string& slug, const std::string& alias, int64_t member_id,
                                 int64_t now) {
  const std::string p = db.Prefix();
  ProjectDisplayRow row;
  row.alias = alias;
  row.badge_position = "top-left";  // the indexer's default corner
  row.sort_order = 0;
  auto tx = db.Begin();
  if (!tx.ok()) return tx.err;
  Args args{slug};
  for (Value& v : ProjectDisplayArgs(row)) args.push_back(std::move(v));
  args.emplace_back(now);
  args.emplace_back(now);
  auto id = tx.value->InsertPrepared("INSERT INTO " + p + "projects (slug, " + ProjectDisplayColumnsSQL() +
                                         ", entry_count, last_entry_at, index_status, last_indexed_at, created_at, "
                                         "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 'idle', "
                                         "0, ?, ?)",
                                     args);
  if (!id.ok()) return id.err;
  if (member_id > 0) {
    auto m = tx.value->InsertPrepared(
        "INSERT INTO " + p + "project_members (admin_id, project_id, created_at) VALUES (?, ?, ?)",
        {member_id, id.value, now});
    if (!m.ok()) return m.err;
  }
  if (Error err = tx.value->Commit()) return err;
  return id.value;
}

}  // namespace

Refusal createProject(const ProjectCreateRequest& req, ProjectCreated* out) {
  std::string slug = Trim(req.slug);
  if (!isSafeAdminProjectSlug(slug)) return Refusal::Rule(422, "invalid slug");
  // A well-formed name all the same: the page says why it is refused.
  if (isSiteRouteName(slug)) return Refusal::Rule(422, kSlugIsSiteAddress);
  if (!IsOneLine(req.alias)) return Refusal::Rule(400, "alias must be one line of text");
  if (IsCustomPublicPageStem(slug)) return Refusal::Rule(409, "slug is a custom page stem");
  ConfigPtr cfg = GetConfig();
  if (!cfg) return Refusal::Rule(503, "not configured");
  auto dir = ResolveUnderRoot(cfg->document.root, slug);
  // A link of that name could lead the folder and its brief anywhere.
  if (!dir.ok() || !docbasePathStaysInRoot(dir.value)) return Refusal::Rule(422, kPathEscapes);
  fs::FileInfo info = fs::Stat(dir.value);
  if (info.exists) return Refusal::Rule(409, info.is_dir ? "project directory already exists" : "path exists as file");
  if (Error err = fs::MkdirAll(dir.value, 0755)) return Refusal::System(err);

  ProjectCreated done;
  done.slug = slug;
  done.alias = Trim(req.alias);
  if (done.alias.empty()) done.alias = slug;
  std::string brief = path::Join(dir.value, "project.md");
  if (req.init_project_md && !fs::Exists(brief)) {
    if (Error err = fs::WriteFileAtomic(brief, StarterBrief(done.alias), 0644)) {
      // A refused request leaves no half-made project folder behind.
      (void)fs::RemoveAll(dir.value);
      return Refusal::System(err);
    }
    done.init_project_md = true;
  }

  if (DatabasePtr db = GetDB()) {
    const std::string p = db->Prefix();
    int64_t now = timeutil::NowUnix();
    auto found = FindProjectBySlug(*db, p, slug);
    if (found.ok() && found.value) {
      // A project known before (its folder had gone): revived as it was.
      auto upd = db->UpdatePrepared("UPDATE " + p + "projects SET alias=?, visible=1, index_status=?, updated_at=? "
                                    "WHERE slug=?",
                                    {done.alias, "idle", now, slug});
      if (!upd.ok()) Logf("[projects] revive {}: {}", slug, upd.err.message());
    } else {
      int64_t member = req.admin_id > 0 && !HasScopeAll(req.admin_id) ? req.admin_id : 0;
      auto id = InsertProjectRow(*db, slug, done.alias, member, now);
      if (!id.ok()) {
        // The folder made here goes again, so the request can be repeated;
        // the database's own text stays in the log.
        (void)fs::RemoveAll(dir.value);
        return Refusal::Failure(500, "database error", id.err);
      }
      done.db_row = true;
      if (member > 0) InvalidateAdminACL(member);
    }
    BumpContentGeneration();
  }
  *out = std::move(done);
  return {};
}

void HandleAdminProjectsCreateAPI(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "projects.create")) return;
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  auto body = json::Parse(r.body);
  ProjectCreateRequest req;
  Error type_err;
  if (body.ok() && body.value.is_object()) {
    json::GetString(body.value, "slug", &req.slug, &type_err);
    json::GetString(body.value, "alias", &req.alias, &type_err);
    json::GetBool(body.value, "init_project_md", &req.init_project_md, &type_err);
  }
  if (r.body_too_large || !body.ok() || !body.value.is_object() || type_err) return writeErr(w, 400, "invalid json");
  req.admin_id = currentAdminID(r);
  ProjectCreated done;
  if (Refusal e = createProject(req, &done)) return writeRefusal(w, r, "[projects] create", e, 500);
  writeAdminLog(r, "project_create:" + done.slug);
  Json data = Json::object();
  data["slug"] = done.slug;
  data["alias"] = done.alias;
  data["init_project_md"] = done.init_project_md;
  data["db_row"] = done.db_row;
  writeOK(w, data, "created");
}

}  // namespace lm
