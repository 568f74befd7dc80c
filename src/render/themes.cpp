/*
 * Finds theme packages on disk, reads their descriptors and turns configured or requested theme,
 * colour and cover ids into ones the site can use. An id goes through ThemeDiskPath to
 * ValidateThemePackage, and for a complete package loadThemeMeta then supplies the lists from
 * which the resolvers pick. Those two disk steps share one kind of cache, which compares file
 * stamps, so repeated calls cost little more than a stat. The record set by
 * SetUnloadedFrontendTheme turns the active theme into "default", and the catalogue, the active
 * colour and the active cover all start from that answer.
 */
#include "render/themes.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "config/brand.h"
#include "config/config.h"
#include "config/i18n.h"
#include "config/site_settings.h"
#include "core/fs.h"
#include "core/kept_by_key.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "render/palette.h"

namespace lm {

// ValidateThemePackage goes through these in order and names the first one missing. theme.json is
// not among them: a package without it still counts as complete and gets the built-in colours and
// covers.
const std::vector<std::string> requiredThemeFiles = {
    "home.html", "project.html", "entry.html", "search.html", "stats.html", "404.html",
    "frontend_theme_boot.html", "frontend_seo_head.html",
};

// Must not be empty: NormalizeOptions returns this list when a theme offers nothing valid, and
// ReadThemeMeta then takes its first entry. "blue" is also written out as the last fallback in
// OptionsFor and the resolvers, so it has to stay in the list.
const std::vector<ThemeColorInfo> builtinThemeColors = {
    {"blue", "Blue", "", "#3b82f6"},     {"teal", "Teal", "", "#14b8a6"}, {"emerald", "Emerald", "", "#10b981"},
    {"violet", "Violet", "", "#8b5cf6"}, {"rose", "Rose", "", "#f43f5e"}, {"amber", "Amber", "", "#f59e0b"},
    {"slate", "Slate", "", "#64748b"},
};

// The first entry's background also serves a theme's own cover style that has neither a swatch nor
// a built-in namesake. "accent" is the last fallback of the resolvers.
const std::vector<ThemeCoverStyleInfo> builtinCoverStyles = {
    {"accent", "Accent", "", "linear-gradient(145deg, #3b82f6 0%, #0f172a 100%)"},
    {"soft", "Soft", "", "linear-gradient(160deg, #93c5fd 0%, #3b82f6 45%, #1e3a8a 100%)"},
    {"deep", "Deep", "", "linear-gradient(160deg, #1e293b 0%, #0f172a 55%, #1d4ed8 100%)"},
    {"mesh", "Mesh", "",
     "radial-gradient(circle at 20% 20%, #60a5fa 0%, transparent 45%), radial-gradient(circle at 80% 80%, #1d4ed8 0%, "
     "#0f172a 55%)"},
    {"solid", "Solid", "", "#1d4ed8"},
    {"slate", "Slate", "", "linear-gradient(145deg, #64748b 0%, #1f2937 100%)"},
};

namespace {

// Neither '.' nor '/' passes, so an id that matches is a single path segment and cannot be "..".
// ThemeDiskPath relies on this when it joins the id to the themes root.
bool IsIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The first character must be a letter or digit, so "dark-2" matches while "-dark", "_x" and "" do
// not.
bool MatchID(std::string_view id, size_t max_len) {
  if (id.empty() || id.size() > max_len) return false;
  char first = id[0];
  if (first == '_' || first == '-') return false;
  for (char c : id)
    if (!IsIDChar(c)) return false;
  return true;
}

bool dirExists(const std::string& p) { return fs::IsDir(p); }

// Null when there is no configuration; callers then act as if nothing were configured.
const TemplateConfig* TemplateBlock(const ConfigPtr& cfg) { return cfg ? &cfg->template_ : nullptr; }

// A missing entry and a blank one both give "", so callers need a single test before they turn to
// the site-wide choice.
std::string Remembered(const std::map<std::string, std::string>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? "" : Trim(it->second);
}

// The descriptor's lists and defaults of a complete package; the built-in
// lists otherwise.
struct ThemeOptions {
  std::vector<ThemeColorInfo> colors;
  std::string default_color;
  std::vector<ThemeCoverStyleInfo> covers;
  std::string default_cover;
};

// Tries the theme itself, then the "default" package, then the built-in lists. An Error tests true
// when it holds a failure, so the second check asks whether the id chosen by the line before is
// complete.
ThemeOptions OptionsFor(std::string_view theme_in) {
  std::string theme = Trim(theme_in);
  if (!IsThemeID(theme) || ValidateThemePackage(theme)) theme = "default";
  ThemeOptions o;
  if (!ValidateThemePackage(theme)) {
    ThemeInfo meta = loadThemeMeta(ThemeDiskPath(theme), theme);
    // The defaults are empty when theme.json was missing or unreadable, since loadThemeMeta then
    // fills in only the lists; "blue" and "accent" match those built-in lists.
    o.colors = meta.colors;
    o.default_color = meta.default_color.empty() ? "blue" : meta.default_color;
    o.covers = meta.cover_styles;
    o.default_cover = meta.default_cover_style.empty() ? "accent" : meta.default_cover_style;
  } else {
    o.colors = builtinThemeColors;
    o.default_color = "blue";
    o.covers = builtinCoverStyles;
    o.default_cover = "accent";
  }
  return o;
}

// Order of choice: the wanted id if listed, the default if listed, the first entry, then the
// fallback for an empty list. With the list red, green, a wanted "teal" and a default of "blue",
// the answer is "red".
std::string PickListed(const std::vector<ThemeColorInfo>& list, const std::string& wanted, const std::string& def,
                       const char* fallback) {
  if (IsThemeOptionID(wanted))
    for (const auto& c : list)
      if (c.id == wanted) return wanted;
  for (const auto& c : list)
    if (c.id == def) return def;
  if (!list.empty()) return list.front().id;
  return fallback;
}

// Does no checking of its own: anything but an array gives an empty list, and an item without an
// id goes through with an empty one. NormalizeOptions drops such items afterwards.
std::vector<ThemeColorInfo> ParseOptionList(const Json& arr) {
  std::vector<ThemeColorInfo> out;
  if (!arr.is_array()) return out;
  for (const auto& item : arr) {
    if (!item.is_object()) continue;
    ThemeColorInfo c;
    json::GetString(item, "id", &c.id);
    json::GetString(item, "name", &c.name);
    json::GetString(item, "name_zh", &c.name_zh);
    json::GetString(item, "swatch", &c.swatch);
    out.push_back(std::move(c));
  }
  return out;
}

// Drops invalid ids and keeps the first of duplicates. Bare colour entries with the ids " red ",
// "red" and "-x" come out as one entry with id and name "red" and the swatch "#3b82f6".
std::vector<ThemeColorInfo> NormalizeOptions(const std::vector<ThemeColorInfo>& list,
                                             const std::vector<ThemeColorInfo>& builtin, bool cover) {
  std::vector<ThemeColorInfo> out;
  for (const auto& item : list) {
    std::string id = Trim(item.id);
    if (id.empty() || !IsThemeOptionID(id)) continue;
    bool taken = false;
    for (const auto& o : out) taken = taken || o.id == id;
    if (taken) continue;
    ThemeColorInfo c;
    c.id = id;
    c.name = Trim(item.name);
    if (c.name.empty()) c.name = id;
    c.swatch = Trim(item.swatch);
    if (c.swatch.empty()) {
      // A theme may list a built-in id without a swatch and get the built-in one; only an unknown
      // id falls to the general value below.
      for (const auto& b : builtin)
        if (b.id == id) c.swatch = b.swatch;
      if (c.swatch.empty()) c.swatch = cover ? builtin.front().swatch : "#3b82f6";
    }
    c.name_zh = Trim(item.name_zh);
    out.push_back(std::move(c));
  }
  // The result is therefore never empty as long as the built-in list is not, which lets
  // ReadThemeMeta call front() on it.
  if (out.empty()) return builtin;
  return out;
}

// What a folder or file looked like on disk. Every page asks for the
// active package's check and descriptor, so both are kept while the stamp
// of the theme folder (its entries) or of theme.json stays the same. A
// stamp younger than kSettleNs is never kept: a second change within the
// same clock tick would leave it as it was.
struct DiskStamp {
  bool exists = false;
  bool is_dir = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  // Moves on even when a tool sets the modification time back, as unpacking an archive does, so
  // such a replacement still changes the stamp.
  int64_t ctime_ns = 0;
  bool operator==(const DiskStamp&) const = default;
};

constexpr int64_t kSettleNs = 2'000'000'000;
constexpr size_t kMaxDiskCacheItems = 256;
// Atomic because Settled reads it on whatever thread asks for a theme while the test hook may
// store a new value.
std::atomic<int64_t> g_settle_ns{kSettleNs};

DiskStamp StampOf(const std::string& p) {
  fs::FileInfo fi = fs::Stat(p);
  return {fi.exists, fi.is_dir, fi.size, fi.mtime_ns, fi.ctime_ns};
}

// A missing path counts as settled, so its absence is kept too; once the path appears, its stamp
// differs and the kept answer no longer matches. With the 2 s limit, a file changed 1.5 s ago is
// not kept and one changed 3 s ago is. A time in the future gives a negative age and is not kept
// either.
bool Settled(const DiskStamp& s) {
  if (!s.exists) return true;
  int64_t now = timeutil::NowUnixNano();
  int64_t settle = g_settle_ns.load();
  return now - s.mtime_ns > settle && now - s.ctime_ns > settle;
}

template <typename T>
class StampedCache {
 public:
  // A matching key is not enough: the stamp must be equal as well. On a miss `out` is left as it
  // was.
  bool Find(const std::string& key, const DiskStamp& st, T* out) const {
    auto kept = items_.Find(key);
    if (!kept || !(kept->first == st)) return false;
    *out = kept->second;
    return true;
  }
  // The stamp must be taken before the value is read, as both callers do. Taken afterwards, a
  // change made in between would store the old value under the new stamp, and it would go on being
  // served.
  void Put(const std::string& key, const DiskStamp& st, const T& v) {
    if (Settled(st)) items_.Put(key, std::make_shared<const std::pair<DiskStamp, T>>(st, v));
  }

 private:
  KeptByKey<std::pair<DiskStamp, T>> items_{kMaxDiskCacheItems};
};

// Keeps failed checks as well as passed ones, so an incomplete package is not searched again on
// every request.
StampedCache<Error>& PackageChecks() {
  static StampedCache<Error> c;  // by theme folder
  return c;
}

StampedCache<ThemeInfo>& ThemeMetas() {
  static StampedCache<ThemeInfo> c;  // by theme.json path and id
  return c;
}

}  // namespace

Json ThemeColorInfo::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  if (!name_zh.empty()) j["name_zh"] = name_zh;
  if (!swatch.empty()) j["swatch"] = swatch;
  return j;
}

Json ThemeInfo::ToJson() const {
  Json j = Json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  j["id"] = id;
  j["name"] = name;
  put("name_zh", name_zh);
  put("version", version);
  put("description", description);
  put("author", author);
  put("path", path);
  put("url_prefix", url_prefix);
  put("default_color", default_color);
  if (!colors.empty()) {
    Json a = Json::array();
    for (const auto& c : colors) a.push_back(c.ToJson());
    j["colors"] = a;
  }
  put("default_cover_style", default_cover_style);
  if (!cover_styles.empty()) {
    Json a = Json::array();
    for (const auto& c : cover_styles) a.push_back(c.ToJson());
    j["cover_styles"] = a;
  }
  put("selected_color", selected_color);
  put("selected_cover_style", selected_cover_style);
  if (active) j["active"] = true;
  return j;
}

bool IsThemeID(std::string_view id) { return MatchID(id, 64); }
bool IsThemeOptionID(std::string_view id) { return MatchID(id, 32); }

// An explicit themes_dir wins; otherwise the root is worked out from the template path.
// "/srv/t/themes" is taken as it is, "/srv/t/themes/dark" gives its parent, and "/srv/t/old" gives
// "/srv/t/themes" if that folder exists. Everything else ends at the default, which is relative to
// the working directory.
std::string ThemesDir() {
  const TemplateConfig* t = TemplateBlock(GetConfig());
  if (t) {
    if (!Trim(t->themes_dir).empty()) return path::Clean(Trim(t->themes_dir));
    if (!Trim(t->path).empty()) {
      std::string p = path::Clean(Trim(t->path));
      std::string base = path::Base(p);
      if (base == "themes") return p;
      // A path ending in "admin" is not used to find the themes root; it goes straight to the
      // default below.
      if (base != "admin") {
        std::string parent = path::Dir(p);
        if (path::Base(parent) == "themes") return parent;
        std::string guess = path::Join(parent, "themes");
        if (dirExists(guess)) return guess;
      }
    }
  }
  return path::Clean("./template/themes");
}

std::string AdminTemplateDir() {
  const TemplateConfig* t = TemplateBlock(GetConfig());
  if (t && !Trim(t->admin_path).empty()) return path::Clean(Trim(t->admin_path));
  return path::Clean("./template/admin");
}

namespace {
std::mutex g_unloaded_mu;  // guards g_unloaded
std::optional<UnloadedTheme> g_unloaded;
}  // namespace

// Returns a copy made under the lock, so the caller's id and reason belong together even if a load
// replaces the record right after.
std::optional<UnloadedTheme> UnloadedFrontendTheme() {
  std::lock_guard lock(g_unloaded_mu);
  return g_unloaded;
}

void SetUnloadedFrontendTheme(std::optional<UnloadedTheme> theme) {
  std::lock_guard lock(g_unloaded_mu);
  g_unloaded = std::move(theme);
}

// Reads the record once, then fills in {theme} before {reason}; a "{theme}" that happens to stand
// in the reason text therefore stays as written.
std::string UnloadedThemeNotice(std::string_view lang) {
  auto unloaded = UnloadedFrontendTheme();
  if (!unloaded) return "";
  return ReplaceAll(ReplaceAll(TLang(lang, "admin.theme_not_loaded"), "{theme}", unloaded->id), "{reason}",
                    unloaded->reason);
}

// Checks only the form of the id: "my theme" gives "default", while a well-formed id without a
// folder is returned unchanged. ResolveFrontendThemeID is the one that looks at the disk.
std::string ConfiguredFrontendThemeID() {
  const TemplateConfig* t = TemplateBlock(GetConfig());
  std::string id = t ? Trim(t->frontend_theme) : "";
  return IsThemeID(id) ? id : "default";
}

std::string ActiveFrontendThemeID() {
  std::string id = ConfiguredFrontendThemeID();
  // The ids are compared because the record may still be about a previously configured theme,
  // which must not hide the one configured now.
  if (auto unloaded = UnloadedFrontendTheme(); unloaded && unloaded->id == id) return "default";
  return id;
}

// An id of the wrong form leads to the folder of "default", so the result is one level below the
// themes root for any input. ThemeURLPrefix falls back the same way, which keeps the disk path and
// the URL of an id in step.
std::string ThemeDiskPath(std::string_view id_in) {
  std::string id = Trim(id_in);
  return path::Join(ThemesDir(), IsThemeID(id) ? id : "default");
}

std::string ThemeURLPrefix(std::string_view id_in) {
  std::string id = Trim(id_in);
  return "/template/themes/" + (IsThemeID(id) ? id : std::string("default"));
}

// For an id of the wrong form this checks the folder of "default", since that is where
// ThemeDiskPath leads.
Error ValidateThemePackage(std::string_view id) {
  std::string dir = ThemeDiskPath(id);
  // The required files sit in the folder itself: adding or removing one
  // changes the folder's stamp.
  DiskStamp st = StampOf(dir);
  // The id is part of the key because an ill-formed id shares the folder of "default", yet the
  // error text names the id that was asked for.
  std::string key = dir + '\n' + Trim(id);
  Error result;
  if (PackageChecks().Find(key, st, &result)) return result;
  if (!st.is_dir) {
    result = Error("theme " + Trim(id) + " does not exist", Error::kNotFound);
  } else {
    for (const auto& f : requiredThemeFiles) {
      if (!fs::Exists(path::Join(dir, f))) {
        result = Error("theme file " + path::Join(dir, f) + " does not exist", Error::kNotFound);
        break;
      }
    }
  }
  PackageChecks().Put(key, st, result);
  return result;
}

std::vector<ThemeColorInfo> normalizeColorList(const std::vector<ThemeColorInfo>& list) {
  return NormalizeOptions(list, builtinThemeColors, false);
}

std::vector<ThemeCoverStyleInfo> normalizeCoverStyleList(const std::vector<ThemeCoverStyleInfo>& list) {
  return NormalizeOptions(list, builtinCoverStyles, true);
}

namespace {

ThemeInfo ReadThemeMeta(const std::string& folder, const std::string& id);

}  // namespace

// The id belongs to the key since the fallback id, name and URL prefix come from it. The stamp is
// that of theme.json alone, so an edit to the file is seen although the folder's own stamp stays
// the same.
ThemeInfo loadThemeMeta(const std::string& folder, std::string_view id_in) {
  std::string id(id_in);
  std::string file = path::Join(folder, "theme.json");
  DiskStamp st = StampOf(file);
  std::string key = file + '\n' + id;
  ThemeInfo t;
  if (ThemeMetas().Find(key, st, &t)) return t;
  t = ReadThemeMeta(folder, id);
  ThemeMetas().Put(key, st, t);
  return t;
}

namespace {

// Reports no error: if theme.json is missing, does not parse or is not an object, the descriptor
// keeps the folder's id as its name, the built-in lists and empty defaults.
ThemeInfo ReadThemeMeta(const std::string& folder, const std::string& id) {
  ThemeInfo t;
  t.id = t.name = id;
  t.path = folder;
  t.url_prefix = ThemeURLPrefix(id);
  t.colors = builtinThemeColors;
  t.cover_styles = builtinCoverStyles;
  auto raw = fs::ReadFile(path::Join(folder, "theme.json"));
  if (raw.err) return t;
  auto doc = json::Parse(raw.value);
  if (doc.err || !doc.value.is_object()) return t;
  const Json& d = doc.value;
  std::string s;
  // The descriptor may give its own id; path and url_prefix were set before from the folder's name
  // and stay that way.
  if (json::GetString(d, "id", &s) && !Trim(s).empty()) t.id = Trim(s);
  s.clear();
  if (json::GetString(d, "name", &s) && !Trim(s).empty()) t.name = Trim(s);
  for (auto [key, field] : {std::pair{"name_zh", &t.name_zh}, std::pair{"version", &t.version},
                            std::pair{"description", &t.description}, std::pair{"author", &t.author}}) {
    std::string v;
    if (json::GetString(d, key, &v)) *field = Trim(v);
  }
  const Json* colors = json::Find(d, "colors");
  // A missing list, one of the wrong type and one without a valid entry all end as the built-in
  // list, so front() below has an entry to return.
  t.colors = normalizeColorList(colors ? ParseOptionList(*colors) : std::vector<ThemeColorInfo>{});
  std::string dc;
  json::GetString(d, "default_color", &dc);
  dc = Trim(dc);
  // Only the form is checked here. A default of "gold" that the theme does not list stays in the
  // descriptor, and PickListed later passes over it to the first entry.
  t.default_color = IsThemeOptionID(dc) ? dc : t.colors.front().id;
  const Json* covers = json::Find(d, "cover_styles");
  t.cover_styles = normalizeCoverStyleList(covers ? ParseOptionList(*covers) : std::vector<ThemeColorInfo>{});
  std::string dcs;
  json::GetString(d, "default_cover_style", &dcs);
  dcs = Trim(dcs);
  t.default_cover_style = IsThemeOptionID(dcs) ? dcs : t.cover_styles.front().id;
  return t;
}

// The complete packages of the root in folder-name order, as (folder name,
// descriptor); `readable` false when the root cannot be listed.
std::vector<ThemeInfo> ScanPackages(bool* readable) {
  std::string root = ThemesDir();
  auto entries = fs::ListDir(root);
  *readable = entries.ok();
  std::vector<ThemeInfo> out;
  if (entries.err) return out;
  for (const auto& e : entries.value) {
    // Symbolic links are left out, and names such as ".git" fail the id test, so neither shows up
    // as a theme.
    if (!e.is_dir || e.is_symlink || !IsThemeID(e.name)) continue;
    if (ValidateThemePackage(e.name)) continue;
    out.push_back(loadThemeMeta(path::Join(root, e.name), e.name));
  }
  return out;
}

}  // namespace

ThemeCatalog ListFrontendThemes() {
  ThemeCatalog cat;
  cat.themes = ScanPackages(&cat.readable);
  if (!cat.readable) return cat;
  // Resolved first, so that when the configured package is incomplete the mark goes to the theme
  // that stands in for it.
  std::string active = ResolveFrontendThemeID(ActiveFrontendThemeID());
  ConfigPtr cfg = GetConfig();
  const TemplateConfig* t = TemplateBlock(cfg);
  for (auto& th : cat.themes) {
    th.active = th.id == active;
    std::string color = t ? Remembered(t->theme_colors, th.id) : "";
    // The site-wide colour belongs to the active theme only. With theme_color "rose" and "teal"
    // remembered for "dark", the active "default" shows rose, "dark" shows teal and any other
    // theme shows its own default. Covers follow the same rule.
    if (color.empty() && th.active && t) color = Trim(t->theme_color);
    th.selected_color = ResolveThemeColorID(th.id, color);
    std::string cover = t ? Remembered(t->cover_styles, th.id) : "";
    if (cover.empty() && th.active && t) cover = Trim(t->cover_style);
    th.selected_cover_style = ResolveCoverStyleID(th.id, cover);
  }
  return cat;
}

// Tries the requested theme, then "default", then the first complete package in folder-name order.
// If there is none, the answer is still "default", so a returned id does not prove that a package
// exists.
std::string ResolveFrontendThemeID(std::string_view id_in) {
  std::string id = Trim(id_in);
  if (IsThemeID(id) && !ValidateThemePackage(id)) return id;
  if (!ValidateThemePackage("default")) return "default";
  bool readable = false;
  auto packages = ScanPackages(&readable);
  if (!packages.empty()) return packages.front().id;
  return "default";
}

std::string ResolveThemeColorID(std::string_view theme, std::string_view wanted_in) {
  ThemeOptions o = OptionsFor(theme);
  std::string wanted = Trim(wanted_in);
  // A custom hex colour is taken before the theme's list is consulted, so it holds for any theme.
  // Cover styles have no such free value and must be listed.
  if (auto hex = NormalizeHexColor(wanted)) return *hex;
  return PickListed(o.colors, wanted, o.default_color, "blue");
}

std::string ResolveCoverStyleID(std::string_view theme, std::string_view wanted_in) {
  ThemeOptions o = OptionsFor(theme);
  return PickListed(o.covers, Trim(wanted_in), o.default_cover, "accent");
}

// Looks for the colour remembered for the resolved theme first and the site-wide one second, the
// same order ListFrontendThemes uses for the active entry, so both show the same choice.
std::string ActiveThemeColorID() {
  std::string theme = ResolveFrontendThemeID(ActiveFrontendThemeID());
  ConfigPtr cfg = GetConfig();
  const TemplateConfig* t = TemplateBlock(cfg);
  std::string wanted = t ? Remembered(t->theme_colors, theme) : "";
  if (wanted.empty() && t) wanted = Trim(t->theme_color);
  return ResolveThemeColorID(theme, wanted);
}

std::string ActiveCoverStyleID() {
  std::string theme = ResolveFrontendThemeID(ActiveFrontendThemeID());
  ConfigPtr cfg = GetConfig();
  const TemplateConfig* t = TemplateBlock(cfg);
  std::string wanted = t ? Remembered(t->cover_styles, theme) : "";
  if (wanted.empty() && t) wanted = Trim(t->cover_style);
  return ResolveCoverStyleID(theme, wanted);
}

// Changes the list in place and returns the same reference. A blank language means the default
// locale.
std::vector<ThemeInfo>& LocalizeThemeCatalog(std::string_view lang_in, std::vector<ThemeInfo>& list) {
  std::string lang = Trim(lang_in);
  if (lang.empty()) lang = GetDefaultLocale();
  auto tr = [&](const std::string& key, std::string& field) {
    std::string v = TLang(lang, key);
    // An empty answer or the key itself means there is no translation; the descriptor's own text
    // then stays.
    if (!v.empty() && v != key) field = v;
  };
  for (auto& t : list) {
    tr("theme.package." + t.id, t.name);
    tr("theme.description." + t.id, t.description);
    t.name_zh.clear();
    for (auto& c : t.colors) {
      tr("theme.color." + c.id, c.name);
      c.name_zh.clear();
    }
    for (auto& c : t.cover_styles) {
      tr("theme.cover." + c.id, c.name);
      c.name_zh.clear();
    }
  }
  return list;
}

#ifdef LUMERET_TEST_HOOKS
// With 0, a stamp is kept as soon as the clock has passed its times.
void SetThemeDiskSettleForTest(int64_t ns) { g_settle_ns.store(ns); }
#endif

}  // namespace lm
