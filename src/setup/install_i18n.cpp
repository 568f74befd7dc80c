// The install wizard's language bundles, their APIs, and the product
// agreement files.
#include <algorithm>

#include "config/brand.h"
#include "config/i18n.h"
#include "core/fs.h"
#include "core/html.h"
#include "core/kept_by_key.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "setup/handlers.h"
#include "setup/install.h"

namespace lm {

namespace {

// Maps language codes to folders under ./language, loads the text bundle found there and serves it
// to the wizard; it also picks the product agreement and turns it into HTML. Codes from queries,
// cookies and folder names go through InstallLangFolder before a bundle path is built from them.
// Parsed bundles are shared between requests through Bundles(), while the agreement is read from
// disk on each load.
constexpr const char* kLanguageDir = "./language";

// Bundles by folder, kept from the first load on (only folders that hold
// a bundle file are ever loaded).
KeptByKey<InstallBundle>& Bundles() {
  // A function-local static is built on first use, and C++ guarantees that concurrent first calls
  // build it once.
  static KeptByKey<InstallBundle> kept(64);
  return kept;
}

std::string BundleFile(const std::string& folder) { return std::string(kLanguageDir) + "/" + folder + "/install.json"; }

// The empty test matters: without it a refused code would look for install.json directly inside
// ./language.
bool FolderHasBundle(const std::string& folder) { return !folder.empty() && fs::IsFile(BundleFile(folder)); }

std::string FirstQueryValue(const http::Request& r, std::string_view key) {
  auto all = r.Query().GetAll(key);
  return all.empty() ? std::string() : all.front();
}

}  // namespace

// Folds aliases onto one folder name, so "EN_US" and "en-gb" both give "en". Other codes must pass
// IsPlainLangCode, because the result becomes part of a file path. Empty means the code was
// refused; a non-empty result does not promise that the folder exists.
std::string InstallLangFolder(std::string_view code) {
  std::string c = Trim(ToLowerASCII(code));
  if (c == "en-gb" || c == "en-us" || c == "en_us") return "en";
  if (c == "zh" || c == "zh-cn" || c == "zh_cn" || c == "zh-hans") return "zh-cn";
  if (!IsPlainLangCode(c)) return "";
  return c;
}

bool installLangPackExists(std::string_view code) { return FolderHasBundle(InstallLangFolder(code)); }

std::vector<std::string> ListInstallLanguages() {
  std::vector<std::string> out;
  auto entries = fs::ListDir(kLanguageDir);
  if (!entries.ok()) return out;
  for (const fs::DirEntry& e : entries.value) {
    if (!fs::IsDir(std::string(kLanguageDir) + "/" + e.name)) continue;
    std::string folder = InstallLangFolder(e.name);
    // Two folders can map to one name, such as "zh" and "zh-cn", and that name is listed once. The
    // bundle test then looks in the mapped folder, not in the one being visited.
    if (folder.empty() || std::find(out.begin(), out.end(), folder) != out.end()) continue;
    if (FolderHasBundle(folder)) out.push_back(folder);
  }
  // Sorting makes the first entry independent of directory order; ResolveInstallLang and
  // LoadInstallBundle use that entry as their fallback.
  std::sort(out.begin(), out.end());
  return out;
}

// Tries the query, the wizard's cookie, the default locale and then the first installed pack,
// skipping candidates without a bundle. The last resort "zh-cn" is returned untested, so loading
// the result can still fail.
std::string ResolveInstallLang(const http::Request& r) {
  if (std::string q = InstallLangFolder(FirstQueryValue(r, "lang")); FolderHasBundle(q)) return q;
  if (auto cookie = r.CookieValue(kInstallLangCookie)) {
    if (std::string c = InstallLangFolder(*cookie); FolderHasBundle(c)) return c;
  }
  if (std::string d = InstallLangFolder(GetDefaultLocale()); FolderHasBundle(d)) return d;
  auto langs = ListInstallLanguages();
  if (!langs.empty()) return langs.front();
  return "zh-cn";
}

void SetInstallLangCookie(http::Response& w, std::string_view code) {
  if (!installLangPackExists(code)) return;
  http::Cookie c;
  c.name = kInstallLangCookie;
  // The cookie holds the folder name, not the code as sent: "en-US" is stored as "en".
  c.value = InstallLangFolder(code);
  c.path = "/";
  // 365 days of 86400 seconds.
  c.max_age = 31536000;
  c.same_site = http::SameSite::kLax;
  w.SetCookie(c);
}

// An unknown code gets the first installed language instead of an error, so the texts may be in
// another language than asked for. Such a bundle is kept under the folder it came from. Failed
// loads are not kept, so the next call reads the file again.
Result<InstallBundlePtr> LoadInstallBundle(std::string_view code) {
  std::string folder = InstallLangFolder(code);
  if (!FolderHasBundle(folder)) {
    auto langs = ListInstallLanguages();
    if (langs.empty()) return Error("install language pack not found", Error::kNotFound);
    folder = langs.front();
  }
  if (InstallBundlePtr kept = Bundles().Find(folder)) return kept;
  auto bytes = fs::ReadFile(BundleFile(folder));
  if (!bytes.ok()) return bytes.err;
  auto parsed = json::Parse(bytes.value);
  if (!parsed.ok()) return Error::Wrap("parse " + BundleFile(folder), parsed.err);
  if (!parsed.value.is_object()) return Error("parse " + BundleFile(folder) + ": not an object");
  auto bundle = std::make_shared<InstallBundle>();
  for (const auto& [key, value] : parsed.value.items()) {
    // One value that is not a string rejects the whole bundle, and this happens before Put, so a
    // half-read bundle is never shared.
    if (!value.is_string()) return Error("parse " + BundleFile(folder) + ": " + key + " is not a string");
    (*bundle)[key] = value.get<std::string>();
  }
  InstallBundlePtr ptr = bundle;
  Bundles().Put(folder, ptr);
  return ptr;
}

// The fallback covers a failed load, an absent key and a blank text alike, so callers need no
// error path.
std::string InstallTr(std::string_view code, std::string_view key, std::string_view fallback) {
  auto b = LoadInstallBundle(code);
  if (!b.ok()) return std::string(fallback);
  auto it = b.value->find(std::string(key));
  if (it == b.value->end()) return std::string(fallback);
  std::string text = Trim(it->second);
  return text.empty() ? std::string(fallback) : text;
}

Json installLanguageList() {
  Json list = Json::array();
  for (const std::string& code : ListInstallLanguages()) {
    std::string label = InstallTr(code, "lang.label", "");
    list.push_back(Json{{"code", code}, {"label", label.empty() ? code : label}});
  }
  return list;
}

#ifdef LUMERET_TEST_HOOKS
void ResetInstallBundlesForTest() { Bundles().Clear(); }
#endif

// ---- Product agreement ----

std::string InstallAgreementPath(std::string_view lang) {
  // The product's own agreement files are tried first, the English one before the general one, and
  // the shared files come after them. The last path is returned without an existence test, so a
  // missing file shows up as the caller's read error.
  std::string l = ToLowerASCII(Trim(lang));
  if (IsZqLumeret()) {
    if (l == "en" && fs::Exists("./install/product_agreement_zqlumeret_en.md"))
      return "./install/product_agreement_zqlumeret_en.md";
    if (fs::Exists("./install/product_agreement_zqlumeret.md")) return "./install/product_agreement_zqlumeret.md";
  }
  if (l == "en" && fs::Exists("./install/product_agreement_en.md")) return "./install/product_agreement_en.md";
  return "./install/product_agreement.md";
}

// Converts heading lines of levels one to three. "## Scope" gives level 2 and skips 3 characters,
// leaving "Scope" as the escaped heading text. The space after the signs is required, so "#Scope"
// and "#### Scope" stay as they are.
std::string convertAgreementMarkdownHeadings(std::string_view text) {
  std::vector<std::string> lines = Split(text, "\n");
  for (std::string& line : lines) {
    std::string t = Trim(line);
    int level = 0;
    size_t skip = 0;
    if (StartsWith(t, "### ")) {
      level = 3, skip = 4;
    } else if (StartsWith(t, "## ")) {
      level = 2, skip = 3;
    } else if (StartsWith(t, "# ")) {
      level = 1, skip = 2;
    }
    if (level == 0) continue;
    std::string tag = "h" + std::to_string(level);
    line = "<" + tag + ">" + HTMLEscape(Trim(t.substr(skip))) + "</" + tag + ">";
  }
  return Trim(Join(lines, "\n"));
}

std::string FormatProductAgreementHTML(std::string_view text) {
  std::string t = Trim(ReplaceAll(text, "\r\n", "\n"));
  if (t.empty()) return "";
  t = convertAgreementMarkdownHeadings(t);
  std::string lower = ToLowerASCII(t);
  // One converted heading is enough for the text to count as HTML and be returned as it stands.
  // Plain text is escaped and wrapped so that its line breaks still show.
  if (Contains(lower, "<p") || Contains(lower, "<h1") || Contains(lower, "<h2") || Contains(lower, "<h3")) return t;
  return "<pre class=\"product-agreement-pre\">" + HTMLEscape(t) + "</pre>";
}

AgreementHTML LoadProductAgreementHTML(std::string_view lang) {
  AgreementHTML out;
  // The path is filled in even when reading fails, so the caller can tell which file was tried.
  out.path = InstallAgreementPath(lang);
  auto bytes = fs::ReadFile(out.path);
  if (!bytes.ok()) {
    out.err = bytes.err;
    return out;
  }
  out.html = FormatProductAgreementHTML(bytes.value);
  return out;
}

// ---- APIs ----

void HandleInstallI18n(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  std::string lang = ResolveInstallLang(r);
  // A language named in the query replaces the resolved one even without a pack; LoadInstallBundle
  // then supplies the first installed language, and no cookie is set.
  if (std::string q = Trim(FirstQueryValue(r, "lang")); !q.empty()) lang = InstallLangFolder(q);
  SetInstallLangCookie(w, lang);
  auto bundle = LoadInstallBundle(lang);
  if (!bundle.ok()) return writeErr(w, 404, "install language pack not found");
  Json body = Json::object();
  for (const auto& [key, value] : *bundle.value) body[key] = value;
  w.header.Set("Cache-Control", "public, max-age=300");
  writeJSON(w, 200, body);
}

void HandleInstallLanguages(http::Response& w, const http::Request& r) {
  if (r.method != "GET") return writeErr(w, 405, "GET only");
  Json data = Json::object();
  data["languages"] = installLanguageList();
  // This is the language resolved for this request, which a query or cookie can change, not the
  // configured default locale.
  data["default"] = ResolveInstallLang(r);
  writeOK(w, data);
}

}  // namespace lm
