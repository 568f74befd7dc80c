#include "site/project_path.h"

#include "core/config.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/fileserver.h"
#include "http/guards.h"
#include "index/entry_rules.h"
#include "site/doc_paths.h"
#include "site/entry_page.h"
#include "site/handlers.h"
#include "site/not_found.h"
#include "site/project_page.h"

namespace lm {

namespace {

enum class Lookup { kVisible, kHidden, kNone };

// The project row by slug: visible, hidden, or none (a failed query counts
// as none).
Lookup FindProject(std::string_view slug, Row* out) {
  DatabasePtr db = GetDB();
  if (!db) return Lookup::kNone;
  auto row = db->GetRowPrepared("SELECT * FROM " + db->Prefix() + "projects WHERE slug = ?", {std::string(slug)});
  if (!row.ok() || !row.value) return Lookup::kNone;
  if (ToInt64(*row.value, "visible") != 1) return Lookup::kHidden;
  *out = std::move(*row.value);
  return Lookup::kVisible;
}

std::string LowerExtOfLast(std::string_view rel) {
  std::string last = path::Base(rel);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? "" : ToLowerASCII(last.substr(dot));
}

}  // namespace

void HandleProjectPath(http::Response& w, const http::Request& r) {
  std::string clean = NormalizeURLPath(r.path);
  if (StartsWith(clean, "/")) clean.erase(0, 1);
  std::vector<std::string> segs = clean.empty() ? std::vector<std::string>{} : Split(clean, "/");
  if (segs.empty() || segs[0].empty()) return HandlePortal(w, r);
  const std::string& slug = segs[0];

  // An entry page looks its project up itself, together with the rest of
  // what it reads (one pooled connection for the whole page); it answers
  // 404 for a hidden or missing project just as the lookup below would.
  if (segs.size() >= 2 && !(segs.size() == 2 && (segs[1].empty() || segs[1] == "stats"))) {
    std::string ext = LowerExtOfLast(segs.back());
    if ((ext == ".md" || ext == ".markdown") && !IsAllowedMediaExt(ext)) {
      std::vector<std::string> rest(segs.begin() + 1, segs.end());
      return HandleEntryOrMediaFor(w, r, slug, Join(rest, "/"), nullptr);
    }
  }

  Row project;
  switch (FindProject(slug, &project)) {
    case Lookup::kVisible:
      break;
    case Lookup::kHidden:
      return NotFoundHandler(w, r);
    case Lookup::kNone: {
      ConfigPtr cfg = GetConfig();
      if (!cfg) return NotFoundHandler(w, r);
      auto abs = ResolveUnderRoot(cfg->document.root, slug);
      if (!abs.ok() || !fs::Exists(abs.value)) return NotFoundHandler(w, r);
      project = Row{{"slug", slug}, {"alias", slug}};
      break;
    }
  }

  if (segs.size() == 1 || (segs.size() == 2 && segs[1].empty())) return renderProjectPage(w, r, project);
  if (segs.size() == 2 && segs[1] == "stats") return renderPublicStats(w, r, &project);
  std::vector<std::string> rest(segs.begin() + 1, segs.end());
  HandleEntryOrMediaFor(w, r, slug, Join(rest, "/"), ToInt64(project, "id") > 0 ? &project : nullptr);
}

void HandleEntryOrMedia(http::Response& w, const http::Request& r, std::string_view slug, std::string_view rest) {
  HandleEntryOrMediaFor(w, r, slug, rest, nullptr);
}

void HandleEntryOrMediaFor(http::Response& w, const http::Request& r, std::string_view slug, std::string_view rest,
                           const Row* project) {
  std::string rel = path::Clean("/" + std::string(rest));
  if (StartsWith(rel, "/")) rel.erase(0, 1);
  if (!GetConfig()) return NotFoundHandler(w, r);
  auto abs = resolvePublicDocFile(slug, rel);
  if (!abs.ok()) return NotFoundHandler(w, r);
  std::string ext = LowerExtOfLast(rel);
  if (IsAllowedMediaExt(ext)) {
    if (ext == ".svg") w.header.Set("Content-Security-Policy", kSVGContentSecurityPolicy);
    return http::ServeFile(w, r, abs.value);
  }
  if (ext == ".md" || ext == ".markdown") return renderEntryDetailFor(w, r, slug, rel, project);
  NotFoundHandler(w, r);
}

}  // namespace lm
