/*
 * Fills gaps in a project's settings from its brief, a Markdown file in the project folder, and
 * saves the result. On a reindex, syncProjectCacheOnReindex loads the stored record, lets
 * mergeProjectOverrideOnReindex complete it, and writes it back. Alias and summary come from the
 * first brief that can be read, while links may be gathered from several. Values already set by
 * hand win over the brief, except an alias that merely repeats the slug.
 */
#include "index/project_sync.h"

#include <re2/re2.h>

#include "core/log.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "index/doc_files.h"
#include "index/frontmatter.h"
#include "index/project_links.h"

namespace lm {

namespace {

// The order is the precedence: project.md is asked before any readme.
constexpr const char* kBriefNames[] = {"project.md", "README.md", "readme.md", "index.md"};
// Briefs are small; anything above this is not read as one.
constexpr int64_t kMaxBriefBytes = 10 * 1024 * 1024;

// Returns the texts in the order of kBriefNames. A file that cannot be read is passed over, so an
// empty result means there is no brief.
std::vector<std::string> ReadBriefs(const std::string& folder, const std::string& real_root, bool first_only) {
  std::vector<std::string> out;
  for (const char* name : kBriefNames) {
    auto text = ReadDocFile(folder + "/" + name, real_root, kMaxBriefBytes);
    if (!text.ok()) continue;
    out.push_back(utf8::Sanitize(text.value));
    if (first_only) break;
  }
  return out;
}

// Trims the given code points from both ends.
std::string TrimCodePoints(std::string_view s, std::u32string_view set) {
  size_t start = 0, end = s.size();
  while (start < end) {
    size_t len = 0;
    char32_t cp = utf8::Decode(s, start, &len);
    if (set.find(cp) == std::u32string_view::npos) break;
    start += len;
  }
  while (end > start) {
    // Steps back over UTF-8 continuation bytes to the start of the last character; a three-byte
    // dash takes two steps.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    size_t len = 0;
    char32_t cp = utf8::Decode(s, back, &len);
    // If the decoded length does not reach end exactly, the tail is not one whole character, and
    // trimming stops there instead of cutting into it.
    if (back + len != end || set.find(cp) == std::u32string_view::npos) break;
    end = back;
  }
  return std::string(s.substr(start, end - start));
}

}  // namespace

std::string cleanProjectDisplayAlias(std::string_view text) {
  std::string s = utf8::TrimSpace(text);
  if (s.empty()) return s;
  // Each suffix is tested once, on what the one before it left, so "Blog立项项目说明" loses both and
  // becomes "Blog".
  for (const char* suffix : {"立项说明", "项目说明", "立项"}) {
    if (EndsWith(s, suffix)) s.erase(s.size() - std::string_view(suffix).size());
    s = utf8::TrimSpace(s);
  }
  // Drops one closing note in ASCII or full-width brackets: "Blog (v2)" becomes "Blog". A text
  // that is only such a note ends up empty, which callers treat as no alias.
  static const RE2 kBracketNote("[（(][^）)]*[）)]$");
  RE2::Replace(&s, kBracketNote, "");
  s = utf8::TrimSpace(s);
  s = TrimCodePoints(s, U"—-· |");
  return utf8::TrimSpace(s);
}

// True when the alias is blank or only repeats the slug without regard to case, meaning nobody
// chose a real name. With no slug to compare against, any alias that is not blank is kept.
bool projectAliasNeedsMetaFill(std::string_view alias_in, std::string_view slug_in) {
  std::string alias = utf8::TrimSpace(alias_in);
  std::string slug = utf8::TrimSpace(slug_in);
  if (alias.empty()) return true;
  if (slug.empty()) return false;
  return utf8::EqualFold(alias, slug);
}

bool readProjectMetaFile(const std::string& folder, const std::string& real_root, std::string* text) {
  auto briefs = ReadBriefs(folder, real_root, true);
  if (briefs.empty()) {
    text->clear();
    return false;
  }
  *text = std::move(briefs.front());
  return true;
}

std::pair<std::string, std::string> readProjectMetaDisplay(const std::string& folder, const std::string& real_root) {
  std::string text;
  if (!readProjectMetaFile(folder, real_root, &text)) return {};
  FrontMatter fm = ParseFrontMatter(text);
  std::string alias = cleanProjectDisplayAlias(fm.Title);
  // The first level-one heading steps in when the title is missing or cleaning left nothing of it.
  // "## Setup" does not match, as a space must follow the first "#".
  if (alias.empty()) {
    static const RE2 kH1("(?m)^#\\s+(.+)$");
    std::string heading;
    if (RE2::PartialMatch(fm.Body, kH1, &heading)) alias = cleanProjectDisplayAlias(heading);
  }
  std::string summary = utf8::TrimSpace(fm.Summary);
  if (summary.empty()) summary = utf8::TrimSpace(fm.Description);
  return {alias, summary};
}

std::pair<std::string, std::vector<std::string>> linksFromProjectMetaFile(const std::string& folder,
                                                                          const std::string& real_root) {
  std::string website;
  std::vector<std::string> demos;
  for (const std::string& text : ReadBriefs(folder, real_root, false)) {
    FrontMatter fm = ParseFrontMatter(text);
    // Website and demos are looked for separately, so they may come from different briefs; reading
    // stops once both are found.
    if (website.empty()) website = NormalizeWebsiteURL(fm.Website);
    if (demos.empty()) demos = MergeDemoURLs(fm.Demo, fm.Demos);
    if (!website.empty() && !demos.empty()) break;
  }
  return {website, demos};
}

ProjectOverride mergeProjectOverrideOnReindex(std::string_view slug_in, const std::string& folder,
                                              const std::string& real_root, ProjectOverride s) {
  const std::string slug = utf8::TrimSpace(slug_in);
  auto [meta_alias, meta_summary] = readProjectMetaDisplay(folder, real_root);
  // A chosen alias is kept, otherwise the brief's is used. If the brief has none, a blank alias
  // becomes the slug, and one that equals the slug but for case keeps its spelling.
  if (!projectAliasNeedsMetaFill(s.alias, slug)) {
    s.alias = utf8::TrimSpace(s.alias);
  } else if (!meta_alias.empty()) {
    s.alias = meta_alias;
  } else if (utf8::TrimSpace(s.alias).empty()) {
    s.alias = slug;
  }
  if (utf8::TrimSpace(s.summary).empty() && !meta_summary.empty()) s.summary = meta_summary;
  if (utf8::TrimSpace(s.icon).empty()) s.icon = kDefaultProjectIcon;
  if (utf8::TrimSpace(s.badge_position).empty()) s.badge_position = "top-left";
  if (s.order < 1) s.order = 100;
  if (!s.visible.has_value()) s.visible = true;
  s.slug = slug;
  // Demo links are taken from the brief here only when the website is blank as well. For a project
  // with a website but no demos, ProjectRowFrom looks them up when it builds the row.
  if (utf8::TrimSpace(s.website).empty()) {
    auto [website, demos] = linksFromProjectMetaFile(folder, real_root);
    s.website = website;
    if (s.demos.empty() && utf8::TrimSpace(s.demo).empty() && !demos.empty()) {
      s.demos = demos;
      // The first link is in both fields; MergeDemoURLs removes the repeat when the row is built.
      s.demo = demos.front();
    }
  }
  return s;
}

ProjectOverride syncProjectCacheOnReindex(std::string_view slug, const std::string& folder,
                                          const std::string& real_root, Error* write_err) {
  // If no stored settings are returned, the merge starts from an empty record.
  ProjectOverride stored = LoadProjectConfigFile(slug).value_or(ProjectOverride{});
  ProjectOverride merged = mergeProjectOverrideOnReindex(slug, folder, real_root, std::move(stored));
  Error err = SaveProjectConfigFile(slug, merged);
  // A failed write is logged and reported through write_err, but the merged record is still
  // returned, so the caller can go on with it. write_err may be null; if given, it is set on
  // success too.
  if (err) Logf("[indexer] write cache/projects/{}.json: {}", slug, err.message());
  if (write_err) *write_err = err;
  return merged;
}

}  // namespace lm
