// The file manager's listing and folder APIs under "/api/admin/docbase/":
// project roots, one folder level, the state of one or many paths, and
// folder creation. The file read, write and delete live in
// docbase_file_api.cpp.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "admin/access.h"
#include "config/config.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "manage/docbase.h"
#include "manage/handlers.h"
#include "store/permissions.h"

namespace lm {

namespace {

// {"name", "rel_path", "type", "size", "mtime", "hash"?}
Json EntryJson(const std::string& name, const std::string& rel_path, bool dir, int64_t size, int64_t mtime,
               const std::string& hash) {
  Json o = Json::object();
  o["name"] = name;
  o["rel_path"] = rel_path;
  o["type"] = dir ? "dir" : "file";
  // A folder is sent with size 0, whatever size the caller passes.
  o["size"] = dir ? 0 : size;
  o["mtime"] = mtime;
  // The key is left out rather than sent empty, so its absence means that no fingerprint was made.
  if (!hash.empty()) o["hash"] = hash;
  return o;
}

// The body as a JSON object, or none (the caller answers "invalid json").
std::optional<Json> BodyObject(const http::Request& r) {
  if (r.body_too_large) return std::nullopt;
  auto parsed = json::Parse(r.body);
  // An array or a bare string is valid JSON too, but the callers read named keys, so only an
  // object passes.
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  return std::move(parsed.value);
}

}  // namespace

// No single project is named here, so the permission check is the general one and the loop narrows
// the list to the administrator's own projects.
void HandleAdminDocbaseRootsAPI(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "docbase.read")) return;
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  ConfigPtr cfg = GetConfig();
  if (!cfg) return writeErr(w, 503, "not configured");
  const std::string& root = cfg->document.root;
  auto root_info = fs::StatChecked(root);
  // A root not created yet is an empty list, not an error. When the stat itself fails, ListDir is
  // still tried, and its failure gives the answer.
  if (root_info.ok() && !root_info.value.exists) return writeOK(w, Json{{"roots", Json::array()}}, "ok");
  auto listing = fs::ListDir(root);
  if (!listing.ok()) return writeDocbaseFailure(w, 500, listing.err);
  AccessibleProjects mine = AccessibleProjectSlugs(currentAdminID(r));
  Json roots = Json::array();
  for (const fs::DirEntry& e : listing.value) {
    // Links are left out as the indexer leaves them out.
    if (!e.is_dir || e.is_symlink || StartsWith(e.name, ".") || !isSafeAdminProjectSlug(e.name)) continue;
    if (!mine.all && std::find(mine.slugs.begin(), mine.slugs.end(), e.name) == mine.slugs.end()) continue;
    fs::FileInfo info = fs::Stat(path::Join(root, e.name));
    // A folder that vanished between the listing and this stat is still sent, with mtime 0.
    roots.push_back(EntryJson(e.name, e.name, true, 0, info.exists ? info.mtime : 0, ""));
  }
  Json data = Json::object();
  data["roots"] = std::move(roots);
  data["root"] = root;
  writeOK(w, data, "ok");
}

// Lists one level only; a client opens a subfolder by sending its rel_path back as "path". The
// project permission is checked before the disk is touched, so a refused administrator learns
// nothing about which paths exist.
void HandleAdminDocbaseTreeAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  std::string project = r.QueryValue("project");
  if (!requireDocbaseProject(w, r, "docbase.read", project)) return;
  DocbaseTarget t;
  // The path is optional here: an empty one leaves t.rel empty and lists the project folder
  // itself.
  if (Refusal e = resolveDocbaseTarget(project, r.QueryValue("path"), false, &t)) return writeDocbasePathErr(w, e);
  auto info = fs::StatChecked(t.abs);
  if (!info.ok()) return writeDocbaseFailure(w, 500, info.err);
  if (!info.value.exists) return writeErr(w, 404, "path not found");
  if (!info.value.is_dir) return writeErr(w, 422, "path is not a directory");
  auto listing = fs::ListDir(t.abs);
  if (!listing.ok()) return writeDocbaseFailure(w, 500, listing.err);
  const bool bound = docbaseProjectBound(r);
  Json entries = Json::array();
  for (const fs::DirEntry& e : listing.value) {
    // resolveDocbaseTarget answers 404 for these names, so a listed one could not be opened.
    if (fs::IsTempName(e.name)) continue;
    std::string child = t.abs + "/" + e.name;
    // Links that lead out of the project are left out, as every other
    // request refuses them.
    if (e.is_symlink && !docbasePathStaysInProject(t.project, child)) continue;
    auto ci = fs::StatChecked(child);
    // A child that was deleted after the listing, or cannot be read, is dropped, so one bad entry
    // does not fail the whole folder.
    if (!ci.ok() || !ci.value.exists) continue;
    // Folders are exempt from the link rule, since on many file systems a folder's link count
    // grows with its subfolders.
    if (!ci.value.is_dir && docbaseLinksAllowed(bound, ci.value.links)) continue;
    // Relative to the project, not to the listed folder: "a.md" inside "guide" becomes
    // "guide/a.md", and at the top level it stays "a.md".
    std::string rel = t.rel.empty() ? e.name : t.rel + "/" + e.name;
    bool dir = ci.value.is_dir;
    entries.push_back(EntryJson(e.name, rel, dir, ci.value.size, ci.value.mtime,
                                dir ? "" : docbaseFileHash(child, ci.value.size)));
  }
  Json data = Json::object();
  data["project"] = t.project;
  data["path"] = t.rel;
  data["entries"] = std::move(entries);
  writeOK(w, data, "ok");
}

// A missing path is a normal answer here, 200 with "exists" false, because docbaseStatPath reports
// absence in the struct and not as a refusal.
void HandleAdminDocbaseStatAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  std::string project = r.QueryValue("project");
  if (!requireDocbaseProject(w, r, "docbase.read", project)) return;
  DocbaseStat s;
  if (Refusal e = docbaseStatPath(project, r.QueryValue("path"), &s)) return writeDocbasePathErr(w, e);
  // Comes after the stat, which is what fills in the link count. A folder or a missing path keeps
  // 0 links and passes.
  if (Refusal e = docbaseLinksAllowed(docbaseProjectBound(r), s.links)) return writeDocbasePathErr(w, e);
  writeOK(w, s.ToJson(), "ok");
}

void HandleAdminDocbaseMkdirAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  auto body = BodyObject(r);
  std::string project, path;
  bool parents = true;
  Error type_err;
  if (body) {
    // The three reads share type_err, so the one test below covers a wrong type in whichever field
    // it occurs.
    json::GetString(*body, "project", &project, &type_err);
    json::GetString(*body, "path", &path, &type_err);
    json::GetBool(*body, "parents", &parents, &type_err);
  }
  if (!body || type_err) return writeErr(w, 400, "invalid json");
  if (!requireDocbaseProject(w, r, "docbase.write", project)) return;
  DocbaseTarget t;
  if (Refusal e = resolveDocbaseTarget(project, path, true, &t)) return writeDocbasePathErr(w, e);
  // The new folder counts as a level itself: "a/b" has one slash but makes two levels, while a
  // file at "a/b" would lie at level one.
  if (Refusal e = docbaseDepthAllowed(t.rel, true)) return writeDocbasePathErr(w, e);
  if (Refusal e = docbaseNewNameAllowed(t)) return writeDocbasePathErr(w, e);
  Json data = Json::object();
  data["project"] = t.project;
  data["path"] = t.rel;
  fs::FileInfo info = fs::Stat(t.abs);
  // An existing folder is a success, so a repeated request does no harm; it changes nothing and
  // writes no log entry.
  if (info.exists && info.is_dir) {
    data["existed"] = true;
    return writeOK(w, data, "ok");
  }
  if (info.exists) return writeErr(w, 409, "path exists as file");
  // With "parents" false only the last level is created, and a missing parent makes the call fail.
  if (Error err = parents ? fs::MkdirAll(t.abs, 0755) : fs::Mkdir(t.abs, 0755))
    return writeDocbaseWriteErr(w, r, Refusal::System(err));
  writeAdminLog(r, "docbase_mkdir:" + t.project + "/" + t.rel);
  data["existed"] = false;
  writeOK(w, data, "created");
}

// Answers one item per path, in the order sent, so a client can match them by position. A bad path
// does not fail the request.
void HandleAdminDocbaseBatchAPI(http::Response& w, const http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method != "POST") return writeErr(w, 405, "POST only");
  auto body = BodyObject(r);
  std::string project;
  std::vector<std::string> paths;
  Error type_err;
  if (body) {
    json::GetString(*body, "project", &project, &type_err);
    json::GetStringList(*body, "paths", &paths, &type_err);
  }
  if (!body || type_err) return writeErr(w, 400, "invalid json");
  project = Trim(project);
  if (!isSafeAdminProjectSlug(project)) return writeErr(w, 422, "invalid project");
  if (!requireDocbaseProject(w, r, "docbase.read", project)) return;
  // The bound is checked before the first stat: 500 paths pass, 501 are refused as a whole.
  if (paths.size() > kDocbaseBatchMaxPaths) return writeErr(w, 422, "too many paths");
  const bool bound = docbaseProjectBound(r);
  Json items = Json::array();
  for (const std::string& p : paths) {
    DocbaseStat s;
    // A refused path is sent like a missing one. The reset also wipes the size, time and hash
    // already filled in for a file that the link rule then refuses.
    if (docbaseStatPath(project, p, &s) || docbaseLinksAllowed(bound, s.links)) s = DocbaseStat{};
    // Must follow the reset above, which clears the path as well. The cleaned form is sent, so
    // "/a\b/" comes back as "a/b".
    s.path = cleanDocbaseRel(p);
    items.push_back(s.ToJson());
  }
  Json data = Json::object();
  data["project"] = project;
  data["items"] = std::move(items);
  writeOK(w, data, "ok");
}

}  // namespace lm
