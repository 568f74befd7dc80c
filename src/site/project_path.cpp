#include "site/project_path.h"

#include <memory>

#include "config/config.h"
#include "config/project_settings.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/kept_by_key.h"
#include "core/no_wait.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/fileserver.h"
#include "http/guards.h"
#include "index/entry_rules.h"
#include "render/unavailable.h"
#include "site/doc_paths.h"
#include "site/entry_page.h"
#include "site/handlers.h"
#include "site/not_found.h"
#include "site/page_cache.h"
#include "site/project_page.h"
#include "store/projects.h"

namespace lm {

namespace {

enum class Lookup { kVisible, kHidden, kNone, kFailed, kNoDatabase };

// Project rows and entry addresses kept, each at most.
constexpr size_t kMaxKept = 100000;

// The visible projects the lookup found, with the content generation
// their row was read in. The id serves a project page the page cache
// still holds while the database cannot answer (its cache key needs the
// id); the row, while no generation moved since (hiding, renaming or
// removing a project moves it), answers the lookup. Only rows the
// database named visible get in, so the map is bounded by the projects
// there are.
class KnownProjects {
 public:
  struct Known {
    uint64_t content;
    Row row;
  };
  std::shared_ptr<const Known> Set(const std::string& slug, Row row, uint64_t content) {
    auto known = std::make_shared<const Known>(Known{content, std::move(row)});
    rows_.Put(slug, known);
    return known;
  }
  void Forget(const std::string& slug) { rows_.Forget(slug); }
  int64_t Get(const std::string& slug) {
    auto known = rows_.Find(slug);
    return known ? ToInt64(known->row, "id") : 0;
  }
  // The row when it was read in the current content generation.
  std::shared_ptr<const Known> Current(const std::string& slug) {
    auto known = rows_.Find(slug);
    if (!known || known->content != ContentGeneration()) return nullptr;
    return known;
  }

 private:
  KeptByKey<Known> rows_{kMaxKept};
};

KnownProjects& KnownIDs() {
  static KnownProjects known;
  return known;
}

// Entry page addresses as they arrive, with what the dispatch below found
// for them: the slug, the cleaned path below the project and its visible
// row. All of that follows from the address, the configuration and the
// project row alone, so it holds while the configuration stays the same
// object and no content generation moves (the row's generation); the file
// itself is looked at again on every request. Only pages that were found
// get in. The row stays with the kept rows: an address holds none of its
// own, so old ones pin no old rows.
struct KnownEntryAddress {
  std::weak_ptr<const Config> cfg;
  std::string slug, rel;
  uint64_t content = 0;  // the row's generation
};

KeptByKey<KnownEntryAddress>& KnownEntryAddresses() {
  static KeptByKey<KnownEntryAddress> known(kMaxKept);
  return known;
}

// The address's entry and its project's row, when they still hold.
std::shared_ptr<const KnownEntryAddress> FindEntryAddress(const std::string& path, const ConfigPtr& cfg,
                                                          std::shared_ptr<const KnownProjects::Known>* project) {
  auto e = KnownEntryAddresses().Find(path);
  if (!e || e->content != ContentGeneration() || e->cfg.lock() != cfg) return nullptr;
  *project = KnownIDs().Current(e->slug);
  if (!*project || (*project)->content != e->content) return nullptr;
  return e;
}

// The project row by slug: visible, hidden, none, a failed query (its
// error in *err), or no database to ask. A visible row read in the
// current content generation answers without a query (on a thread that
// must not wait, nothing else does). A visible row comes back shared
// with the kept ones.
Lookup FindProject(const std::string& slug, std::shared_ptr<const KnownProjects::Known>* out, Error* err) {
  DatabasePtr db = GetDB();
  if (!db) return Lookup::kNoDatabase;
  // A row read in the current generation is the row: every writer of
  // projects moves the generation after writing.
  if ((*out = KnownIDs().Current(slug))) return Lookup::kVisible;
  RefuseWaitHere();
  const uint64_t content = ContentGeneration();
  auto found = FindProjectBySlug(*db, db->Prefix(), slug);
  if (!found.ok()) {
    *err = found.err;
    return Lookup::kFailed;
  }
  if (!found.value) {
    KnownIDs().Forget(slug);
    return Lookup::kNone;
  }
  if (!found.value->visible) {
    KnownIDs().Forget(slug);
    return Lookup::kHidden;
  }
  *out = KnownIDs().Set(slug, ProjectRow(*found.value), content);
  return Lookup::kVisible;
}

std::string LowerExtOfLast(std::string_view rel) {
  std::string last = path::Base(rel);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? "" : ToLowerASCII(last.substr(dot));
}

}  // namespace

void HandleProjectPath(http::Response& w, const http::Request& r) {
  ConfigPtr cfg = GetConfig();
  if (cfg) {
    std::shared_ptr<const KnownProjects::Known> project;
    if (auto known = FindEntryAddress(r.path, cfg, &project))
      return renderEntryDetailFor(w, r, known->slug, known->rel, &project->row);
  }
  std::string clean(r.RoutePath().substr(1));
  std::vector<std::string> segs = clean.empty() ? std::vector<std::string>{} : Split(clean, "/");
  if (segs.empty() || segs[0].empty()) return HandlePortal(w, r);
  const std::string& slug = segs[0];
  // Dot names are private, as the indexer and the portal treat them.
  if (HasDotSegment(clean)) return NotFoundHandler(w, r);

  if (!cfg) return NotFoundHandler(w, r);
  const bool project_page = segs.size() == 1 || (segs.size() == 2 && (segs[1].empty() || segs[1] == "stats"));

  // An entry page looks its project up itself (unless its row of the
  // current generation is known), together with the rest of what it
  // reads; it answers 404 for a hidden or missing project just as the
  // lookup below would, and for a missing folder from its file, with no
  // query.
  if (!project_page) {
    std::string ext = LowerExtOfLast(segs.back());
    if ((ext == ".md" || ext == ".markdown") && !IsAllowedMediaExt(ext)) {
      std::vector<std::string> rest(segs.begin() + 1, segs.end());
      auto known = KnownIDs().Current(slug);
      if (!known) return HandleEntryOrMediaFor(w, r, slug, Join(rest, "/"), nullptr);
      auto entry = std::make_shared<KnownEntryAddress>();
      entry->cfg = cfg;
      entry->slug = slug;
      entry->rel = Join(rest, "/");
      entry->content = known->content;
      renderEntryDetailFor(w, r, slug, entry->rel, &known->row);
      // Only addresses of pages there are: made-up ones would crowd them out.
      if (w.status() == 200) KnownEntryAddresses().Put(r.path, std::move(entry));
      return;
    }
  }

  // Other files below a project live in its folder: without one they are a
  // 404 that needs no query. The project's own pages are another matter: a
  // folder deleted since the last reindex leaves a visible row, which the
  // portal links to and the page is rendered from.
  auto folder = ResolveUnderRoot(cfg->document.root, slug);
  if (!folder.ok()) return NotFoundHandler(w, r);
  const bool has_folder = fs::Exists(folder.value);
  if (!has_folder && !project_page) return NotFoundHandler(w, r);

  const bool bare = segs.size() == 1 || (segs.size() == 2 && segs[1].empty());
  std::shared_ptr<const KnownProjects::Known> known;
  Row stand_in;  // the folder's, without a row
  const Row* row = &stand_in;
  Error failed;
  switch (FindProject(slug, &known, &failed)) {
    case Lookup::kVisible:
      row = &known->row;
      break;
    case Lookup::kHidden:
      return NotFoundHandler(w, r);
    case Lookup::kFailed:
      // Never a page made without the row: it would pass for an empty
      // project (or show a hidden one). A kept page is the real one.
      if (ProjectHiddenInSettings(slug)) return NotFoundHandler(w, r);
      if (int64_t id = KnownIDs().Get(slug); bare && serveKeptProjectPage(w, r, id)) return;
      return WriteDatabaseUnavailable(w, r, "project lookup", failed);
    case Lookup::kNoDatabase:
    case Lookup::kNone:
      KnownIDs().Forget(slug);
      // The folder stands in for the row, but never for a project its
      // settings file hides.
      if (!has_folder || ProjectHiddenInSettings(slug)) return NotFoundHandler(w, r);
      stand_in = Row{{"slug", slug}, {"alias", slug}};
      break;
  }
  const Row& project = *row;

  if (bare) {
    // A page made without its row (the database failed) is not kept.
    return serveProjectPage(w, r, project);
  }
  if (segs.size() == 2 && segs[1] == "stats") return renderPublicStats(w, r, &project);
  std::vector<std::string> rest(segs.begin() + 1, segs.end());
  HandleEntryOrMediaFor(w, r, slug, Join(rest, "/"), ToInt64(project, "id") > 0 ? &project : nullptr);
}

void RememberVisibleProject(const std::string& slug, const Row& row, uint64_t content) {
  if (ToInt64(row, "visible") == 1) KnownIDs().Set(slug, row, content);
}

void HandleEntryOrMediaFor(http::Response& w, const http::Request& r, std::string_view slug, std::string_view rel,
                           const Row* project) {
  if (!GetConfig()) return NotFoundHandler(w, r);
  fs::FileInfo file;
  auto abs = resolvePublicDocFile(slug, rel, &file);
  if (!abs.ok()) return NotFoundHandler(w, r);
  std::string ext = LowerExtOfLast(rel);
  if (IsAllowedMediaExt(ext)) {
    if (ext == ".svg") w.header.Set("Content-Security-Policy", kSVGContentSecurityPolicy);
    return http::ServeFile(w, r, abs.value);
  }
  if (ext == ".md" || ext == ".markdown") return renderEntryDetailAt(w, r, slug, rel, abs.value, project, &file);
  NotFoundHandler(w, r);
}

}  // namespace lm
