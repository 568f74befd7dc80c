/*
 * Builds the title and body of a static page from files and maintains the administrator's overlay
 * files. A read checks the stem, turns the language into a folder name, loads the pack's page file
 * and lays the overlay over it key by key; ApplyPublicPageOverlay then fills blanks from the
 * fallback language. Missing or malformed files read as empty rather than as errors. Saving and
 * deleting check stem and language before a path is built. Nothing is cached here, so a saved
 * overlay shows on the next read.
 */
#include "config/public_pages.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "config/brand.h"
#include "config/custom_pages.h"
#include "config/i18n.h"
#include "core/content_generation.h"
#include "core/fs.h"
#include "core/html_sanitize.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace lm {

const std::vector<std::string> builtinPublicPageStems = {"help", "terms", "privacy", "contact", "about"};

namespace {

constexpr const char* kOverlayRoot = "./cache/public_pages";

// The language as a folder name, or "" when it cannot be one.
std::string LangFolder(std::string_view lang) {
  std::string code = normalizeLang(lang);
  // The code becomes one path segment, and a separator or ".." would lead out of the language's
  // folder: "en/../x" gives "".
  if (Contains(code, "/") || Contains(code, "\\") || Contains(code, "..")) return "";
  return code;
}

std::string FallbackLang() { return IsZqLumeret() ? "zh-cn" : "en"; }

// A JSON object whose members are all texts; anything else is empty.
PageContent readJSONStringMap(const std::string& file) {
  PageContent out;
  auto raw = fs::ReadFile(file);
  if (raw.err) return out;
  auto doc = json::Parse(raw.value);
  if (doc.err || !doc.value.is_object()) return out;
  for (const auto& [k, v] : doc.value.items()) {
    // Returns a new empty map, since `out` may already hold earlier members.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

// The supplied page files lie in "public/<language>/" beside the packs, so
// that the pack loader, which takes every JSON file inside a pack, does not
// meet "page.title" and "page.body" once per page. A pack's own "public/"
// file (an older or a hand-made pack) comes first.
PageContent loadPublicPageLanguageFile(const std::string& folder, const std::string& stem) {
  std::string own = path::Join(I18nRoot(), folder, "public/" + stem + ".json");
  // Once this file exists it is the sole source: if it is malformed the page reads as empty and
  // the shared file is not tried.
  if (fs::Exists(own)) return readJSONStringMap(own);
  return readJSONStringMap(path::Join(path::Join(I18nRoot(), "public"), path::Join(folder, stem + ".json")));
}

PageContent readPublicPageOverlayFile(const std::string& folder, const std::string& stem) {
  return readJSONStringMap(path::Join(kOverlayRoot, folder, stem + ".json"));
}

PageContent MergeOne(std::string_view lang, const std::string& stem) {
  PageContent out;
  std::string folder = LangFolder(lang);
  if (!folder.empty()) {
    out = loadPublicPageLanguageFile(folder, stem);
    // The overlay wins for each key it holds, even with a blank value. A pack with title "Help"
    // and body "A" under an overlay with body "B" gives "Help" and "B".
    for (auto& [k, v] : readPublicPageOverlayFile(folder, stem)) out[k] = v;
  }
  // try_emplace inserts only when the key is absent, so callers find both keys even for an
  // unusable language.
  out.try_emplace(kPageTitleKey, "");
  out.try_emplace(kPageBodyKey, "");
  return out;
}

}  // namespace

bool IsPublicPageOverlayStem(std::string_view stem_in) {
  std::string stem = Trim(stem_in);
  if (std::find(builtinPublicPageStems.begin(), builtinPublicPageStems.end(), stem) != builtinPublicPageStems.end())
    return true;
  return IsCustomPublicPageStem(stem);
}

std::string PublicPageRoute(std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem)) return "";
  return "/" + Trim(stem);
}

// Checks neither argument. An unusable language would yield a path without its language folder, so
// callers test LangFolder and the stem first.
std::string PublicPageOverlayPath(std::string_view lang, std::string_view stem) {
  return path::Join(kOverlayRoot, LangFolder(lang), Trim(stem) + ".json");
}

PageContent EffectivePublicPageContent(std::string_view lang, std::string_view stem_in) {
  // An unknown stem gives a map without keys, whereas a page without texts gives both keys with
  // empty values.
  if (!IsPublicPageOverlayStem(stem_in)) return {};
  return MergeOne(lang, Trim(stem_in));
}

PageContent ApplyPublicPageOverlay(std::string_view lang, std::string_view stem_in) {
  if (!IsPublicPageOverlayStem(stem_in)) return {};
  std::string stem = Trim(stem_in);
  PageContent out = MergeOne(lang, stem);
  PageContent fallback = MergeOne(FallbackLang(), stem);
  // Title and body fall back separately, so a page may show its own title above the fallback's
  // body. When `lang` is the fallback language itself, both merges agree and no blank gets filled.
  for (const char* key : {kPageTitleKey, kPageBodyKey}) {
    std::string fb = utf8::TrimSpace(fallback[key]);
    if (utf8::TrimSpace(out[key]).empty() && !fb.empty()) out[key] = fb;
  }
  return out;
}

// Looks only for the file: an overlay with blank or malformed content still counts as configured.
bool PublicPageOverlayConfigured(std::string_view lang, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem) || LangFolder(lang).empty()) return false;
  fs::FileInfo fi = fs::Stat(PublicPageOverlayPath(lang, stem));
  return fi.exists && !fi.is_dir;
}

Error ValidatePublicPageContent(const PageContent* content) {
  if (!content) return Error();
  auto get = [&](const char* k) {
    auto it = content->find(k);
    return it == content->end() ? std::string() : utf8::TrimSpace(it->second);
  };
  // The title is counted in code points and the body in bytes. A title of 120 three-byte
  // characters takes 360 bytes and passes; a body of 21845 such characters takes 65535 bytes and
  // just fits.
  if (utf8::CountCodePoints(get(kPageTitleKey)) > kPageTitleMaxChars) return Error("page title too long");
  if (get(kPageBodyKey).size() > kPageBodyMaxBytes) return Error("page body too long");
  return Error();
}

Error SavePublicPageOverlay(std::string_view lang, std::string_view stem, const PageContent& values) {
  BumpContentGenerationOnExit bump;
  if (!IsPublicPageOverlayStem(stem)) return Error("invalid public page stem");
  if (LangFolder(lang).empty()) return Error("invalid language folder");
  auto get = [&](const char* k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : utf8::TrimSpace(it->second);
  };
  PageContent clean;
  clean[kPageTitleKey] = get(kPageTitleKey);
  // Cleaned before validation, so the size limit applies to the text that will be stored.
  clean[kPageBodyKey] = SanitizePublicPageHTML(get(kPageBodyKey));
  if (Error e = ValidatePublicPageContent(&clean)) return e;
  std::string file = PublicPageOverlayPath(lang, stem);
  // Creates the language's folder on its first overlay.
  if (Error e = fs::MkdirAll(path::Dir(file), 0755)) return e;
  Json doc = Json::object();
  doc[kPageBodyKey] = clean[kPageBodyKey];
  doc[kPageTitleKey] = clean[kPageTitleKey];
  return fs::WriteFileAtomic(file, json::Indent(doc, 2), 0644);
}

Error DeletePublicPageOverlay(std::string_view lang, std::string_view stem) {
  BumpContentGenerationOnExit bump;
  if (!IsPublicPageOverlayStem(stem)) return Error("invalid public page stem");
  if (LangFolder(lang).empty()) return Error("invalid language folder");
  // With the overlay gone, reads return the pack's text again.
  return fs::Remove(PublicPageOverlayPath(lang, stem));
}

}  // namespace lm
