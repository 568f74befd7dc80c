// The site settings file and the one update path of every settings writer.
#include "config/site_settings.h"

#include <memory>

#include "config/brand.h"
#include "config/config_codec.h"
#include "config/config_store_internal.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"

namespace lm {

namespace {

using config_internal::Publish;
using config_internal::SettingsMutex;

// Fills blank or out-of-range members from DefaultConfig and normalises the rest. It runs after
// each read of the file and before each write, so neither side has to handle unset values. It
// leaves top_nav and projects alone.
void applySiteSettingsDefaults(SiteSettings& s) {
  const Config def = DefaultConfig();
  AppConfig& a = s.app;
  if (Trim(a.name).empty()) a.name = def.app.name;
  // The two branches below compare logo_type as exact text, so they come after the normaliser.
  NormalizeAppLogoFields(a);
  if (a.logo_type == "text" && a.logo.empty()) a.logo = a.name;
  // An image logo must lie under "/cache/logo/"; any other turns into a text logo, and the site
  // name steps in only when the logo is empty.
  if (a.logo_type == "image" && !StartsWith(a.logo, "/cache/logo/")) {
    a.logo_type = "text";
    if (a.logo.empty()) a.logo = a.name;
  }

  DocumentConfig& d = s.document;
  // The default goes in first, so the normaliser is not handed a blank root.
  if (Trim(d.root).empty()) d.root = def.document.root;
  d.root = NormalizeDocumentRoot(d.root);
  // Values below 1 count as unset: 0 or -5 becomes the default, not "no limit".
  if (d.max_depth < 1) d.max_depth = def.document.max_depth;
  if (d.max_file_size < 1) d.max_file_size = def.document.max_file_size;
  // An empty list also counts as unset, so a stored record cannot express "no extensions".
  if (d.allowed_extensions.empty()) d.allowed_extensions = def.document.allowed_extensions;
  if (d.blocked_extensions.empty()) d.blocked_extensions = def.document.blocked_extensions;
  if (d.allowed_media_extensions.empty()) d.allowed_media_extensions = def.document.allowed_media_extensions;

  if (s.language.default_.empty()) s.language.default_ = def.language.default_;
  if (s.language.path.empty()) s.language.path = def.language.path;

  normalizeTemplateConfig(s.template_);

  if (s.engage.comment_policy.empty()) s.engage.comment_policy = def.engage.comment_policy;
  s.engage.rank_weights = NormalizeRankWeights(s.engage.rank_weights);

  normalizeShareConfig(s.share);
  NormalizeReindexSchedule(s.reindex_schedule);
}

SiteSettings defaultSiteSettings() {
  const Config def = DefaultConfig();
  SiteSettings s;
  s.app = def.app;
  s.document = def.document;
  s.language = def.language;
  s.template_ = def.template_;
  s.engage = def.engage;
  s.share = DefaultShareConfig();
  s.reindex_schedule.time = "03:00";
  return s;
}

// Leaves top_nav and projects empty, because they are not among the blocks taken from a Config. A
// caller that must keep the stored links copies them in afterwards, as UpdateLocked does.
SiteSettings extractSiteSettings(const Config& c) {
  SiteSettings s;
  s.app = c.app;
  s.document = c.document;
  s.language = c.language;
  s.template_ = c.template_;
  s.engage = c.engage;
  s.share = c.share;
  normalizeShareConfig(s.share);
  s.reindex_schedule = c.reindex_schedule;
  NormalizeReindexSchedule(s.reindex_schedule);
  return s;
}

// Lays the file's blocks over the record; config.json keeps the root.
void applySiteSettingsToConfig(Config& c, const SiteSettings& s) {
  // Taken before the document block is overwritten as a whole and put back last. With "/docs" in
  // the record and "/old" in the file, the limits come from the file and the root stays "/docs".
  std::string root = NormalizeDocumentRoot(c.document.root);
  c.app = s.app;
  c.document = s.document;
  c.language = s.language;
  c.template_ = s.template_;
  c.engage = s.engage;
  c.share = s.share;
  normalizeShareConfig(c.share);
  c.reindex_schedule = s.reindex_schedule;
  NormalizeReindexSchedule(c.reindex_schedule);
  c.document.root = root;
}

// The stored links as last read, keyed by the file's size and time; a write
// of this process drops it.
struct LinksCache {
  std::mutex mu;  // guards the members below
  bool valid = false;
  int64_t size = -1;
  int64_t mtime_ns = -1;
  std::shared_ptr<const std::vector<TopNavLink>> links;  // nullptr: unreadable or missing
};

LinksCache& Links() {
  static LinksCache c;
  return c;
}

// Needed because a rewrite can leave the size equal and fall within the same clock tick, which the
// size and time check would miss. Readers holding the old list keep it through their shared_ptr.
void DropLinksCache() {
  std::lock_guard lock(Links().mu);
  Links().valid = false;
}

// What is wrong with an unreadable file (the system's or the decoder's
// text, naming the machine's folders) goes to the log; the error says only
// what failed, since writers hand it on to the administrator's reply.
Error BadSettingsFile(const char* what, const Error& detail) {
  Logf("[settings] {}: {}", kSiteSettingsPath, detail.message());
  return Error(what);
}

// nullopt for a missing file.
Result<std::optional<SiteSettings>> loadSiteSettingsFile() {
  // Has three outcomes: an error for a file that cannot be read or decoded, an empty optional for
  // a missing one, and otherwise a record with its defaults filled in.
  auto bytes = fs::ReadFile(kSiteSettingsPath);
  if (!bytes.ok()) {
    if (bytes.err.Is(Error::kNotFound)) return std::optional<SiteSettings>();
    return BadSettingsFile("read site settings", bytes.err);
  }
  auto parsed = json::Parse(bytes.value);
  if (!parsed.ok()) return BadSettingsFile("parse site settings", parsed.err);
  SiteSettings s;
  if (Error err = codec::DecodeSiteSettings(parsed.value, s)) return BadSettingsFile("parse site settings", err);
  applySiteSettingsDefaults(s);
  return std::optional<SiteSettings>(std::move(s));
}

Error writeSiteSettingsFile(SiteSettings s) {
  applySiteSettingsDefaults(s);
  if (Error err = fs::MkdirAll("./cache", 0755)) return err;
  std::string bytes = json::Indent(codec::EncodeSiteSettings(s), 4);
  // Renamed into place: readers of the links take no lock.
  Error err = fs::WriteFileAtomic(kSiteSettingsPath, bytes, 0644);
  // Comes after the rename, since a reader could otherwise cache the old file again. It runs on a
  // failed write too, at the cost of one extra read.
  DropLinksCache();
  return err;
}

std::shared_ptr<const std::vector<TopNavLink>> StoredLinks() {
  LinksCache& c = Links();
  // The file is examined before it is read. If it is replaced in between, the new links are stored
  // under the old size and time, and the next call sees the mismatch and reads again.
  fs::FileInfo fi = fs::Stat(kSiteSettingsPath);
  std::lock_guard lock(c.mu);
  int64_t size = fi.exists ? fi.size : -1;
  int64_t mtime = fi.exists ? fi.mtime_ns : -1;
  if (c.valid && c.size == size && c.mtime_ns == mtime) return c.links;
  // The pointer stays null for a missing or unreadable file, and that result is cached too, so a
  // broken file is parsed and logged once rather than on each call.
  c.links.reset();
  if (fi.exists) {
    // Runs with the cache lock held, so loadSiteSettingsFile must not call DropLinksCache, which
    // takes the same lock.
    auto loaded = loadSiteSettingsFile();
    if (loaded.ok() && loaded.value)
      c.links = std::make_shared<const std::vector<TopNavLink>>(std::move(loaded.value->top_nav.links));
  }
  c.valid = true;
  c.size = size;
  c.mtime_ns = mtime;
  return c.links;
}

// How a writer treats a stored file that cannot be read or parsed.
enum class Unreadable { kFail, kStartEmpty };

// The one update path. Under the settings mutex: the record to change is a
// copy of the live one (or of `fallback` when none is live); the stored
// file supplies the links; `change` edits both; the file is written from
// the record and only then is the record published.
Error UpdateLocked(const std::function<Error(Config&, SiteSettings&)>& change, Unreadable unreadable,
                   const Config* fallback) {
  ConfigPtr live = GetConfig();
  if (!live && !fallback) return Error("config not loaded");

  auto loaded = loadSiteSettingsFile();
  SiteSettings stored;
  if (!loaded.ok()) {
    // Stopping here leaves the broken file as it is; going on would replace it, with its links
    // lost.
    if (unreadable == Unreadable::kFail) return loaded.err;
    stored = defaultSiteSettings();
    stored.top_nav.links.clear();
  } else if (loaded.value) {
    stored = std::move(*loaded.value);
  } else {
    stored = defaultSiteSettings();
  }

  // The live record is shared and const, so the change is made on a private copy and readers
  // holding the old one are undisturbed.
  Config cfg = live ? *live : *fallback;
  // Nothing has been written at this point, so an error from `change` leaves both file and live
  // record as they were.
  if (Error err = change(cfg, stored)) return err;
  EnsureRuntimeDefaults(cfg);
  // Validates only a record built from `fallback`. A changed live record goes through the
  // normalisers alone, so further checks belong in `change`.
  if (!live)
    if (Error err = ValidateConfig(cfg)) return err;

  SiteSettings out = extractSiteSettings(cfg);
  // Of `stored`, only the links survive. Its other blocks, including edits made to the file by
  // hand since the load, give way to the record's.
  out.top_nav = stored.top_nav;
  if (Error err = writeSiteSettingsFile(std::move(out))) return err;
  Publish(std::make_shared<const Config>(std::move(cfg)));
  return Error();
}

// Copies without normalising, which is left to EnsureRuntimeDefaults later in UpdateLocked.
// Members outside these blocks keep the values of `to`.
void CopySiteBlocks(Config& to, const Config& from, bool keep_root) {
  std::string root = to.document.root;
  to.app = from.app;
  to.document = from.document;
  to.language = from.language;
  to.template_ = from.template_;
  to.engage = from.engage;
  to.share = from.share;
  to.reindex_schedule = from.reindex_schedule;
  if (keep_root) to.document.root = root;
}

}  // namespace

// Goes through a SiteSettings so that a record in memory gets the same defaults as the file. The
// document root is only normalised, because applySiteSettingsToConfig puts the record's own root
// back.
void EnsureRuntimeDefaults(Config& cfg) {
  SiteSettings s = extractSiteSettings(cfg);
  applySiteSettingsDefaults(s);
  applySiteSettingsToConfig(cfg, s);
}

namespace config_internal {

// The caller holds the settings mutex. An unreadable file ends the load with an error instead of
// being replaced by a new one.
Error EnsureSiteSettingsLocked(Config& cfg) {
  cfg.document.root = NormalizeDocumentRoot(cfg.document.root);
  EnsureRuntimeDefaults(cfg);
  auto loaded = loadSiteSettingsFile();
  if (!loaded.ok()) return loaded.err;

  SiteSettings s;
  if (loaded.value) {
    s = std::move(*loaded.value);
    // Noted beforehand, because EnsureProjectConfigs empties the map.
    bool had_projects = !s.projects.empty();
    if (Error err = EnsureProjectConfigs(&cfg, s.projects)) return err;
    // Only clears the old map from the file. A failure is tolerated, since the next load finds the
    // per-project files and drops the map again.
    if (had_projects) (void)writeSiteSettingsFile(s);
  } else {
    s = extractSiteSettings(cfg);
    applySiteSettingsDefaults(s);
    // The map is empty on this branch, so the legacy projects can come only from "projects.json"
    // in the document root.
    if (Error err = EnsureProjectConfigs(&cfg, s.projects)) return err;
    s.projects.clear();
    if (Error err = writeSiteSettingsFile(s)) return err;
  }

  applySiteSettingsToConfig(cfg, s);
  // Brings the file's copy of the root in line with config.json. A failed write does no harm to
  // the load, as the file's root is not used for the record.
  if (NormalizeDocumentRoot(s.document.root) != cfg.document.root) {
    s.document.root = cfg.document.root;
    (void)writeSiteSettingsFile(s);
  }
  return Error();
}

}  // namespace config_internal

Error LayStoredSiteSettings(Config& cfg) {
  std::lock_guard lock(SettingsMutex());
  auto loaded = loadSiteSettingsFile();
  if (!loaded.ok()) return loaded.err;
  if (loaded.value) applySiteSettingsToConfig(cfg, *loaded.value);
  return Error();
}

Error EnsureSiteSettings(Config& cfg) {
  std::lock_guard lock(SettingsMutex());
  return config_internal::EnsureSiteSettingsLocked(cfg);
}

Error UpdateSiteSettings(const std::function<Error(Config&)>& change) {
  std::lock_guard lock(SettingsMutex());
  // The stored record is hidden from `change`, so these callers cannot alter the links.
  return UpdateLocked([&](Config& c, SiteSettings&) { return change(c); }, Unreadable::kFail, nullptr);
}

Error SaveSiteSettings(const Config& cfg) {
  std::lock_guard lock(SettingsMutex());
  // Decides whose document root wins: the live one if there is a record, else the one in `cfg`.
  // With kStartEmpty, a broken settings file is replaced instead of blocking the save.
  bool has_live = GetConfig() != nullptr;
  return UpdateLocked(
      [&](Config& c, SiteSettings&) {
        CopySiteBlocks(c, cfg, /*keep_root=*/has_live);
        return Error();
      },
      Unreadable::kStartEmpty, &cfg);
}

Error SaveTopNavLinks(const std::vector<TopNavLink>& links) {
  std::lock_guard lock(SettingsMutex());
  std::vector<TopNavLink> clean = SanitizeTopNavLinks(links, /*visible_only=*/false);
  if (!GetConfig()) {
    // Nothing live to write from: only the stored links change.
    auto loaded = loadSiteSettingsFile();
    // A broken file is reported rather than overwritten, in line with kFail below.
    if (!loaded.ok()) return loaded.err;
    SiteSettings s = loaded.value ? std::move(*loaded.value) : defaultSiteSettings();
    s.top_nav.links = std::move(clean);
    s.projects.clear();
    return writeSiteSettingsFile(std::move(s));
  }
  return UpdateLocked(
      [&](Config&, SiteSettings& stored) {
        stored.top_nav.links = clean;
        return Error();
      },
      Unreadable::kFail, nullptr);
}

Error UpdateSiteSettingsEngageFull(std::optional<bool> comments_enabled, std::string_view policy) {
  std::string p = Trim(policy);
  return UpdateSiteSettings([&](Config& c) {
    // The comparison is exact after trimming: " auto " stays "auto", while "Auto" becomes
    // "pending".
    if (!p.empty()) c.engage.comment_policy = p == "auto" ? "auto" : "pending";
    if (comments_enabled) c.engage.comments_enabled = *comments_enabled;
    return Error();
  });
}

Error UpdateFrontendAppearance(std::string_view theme_arg, std::string_view color_arg, std::string_view cover_arg) {
  std::string theme = Trim(theme_arg), color = Trim(color_arg), cover = Trim(cover_arg);
  return UpdateSiteSettings([&](Config& c) {
    TemplateConfig& t = c.template_;
    const TemplateConfig def = DefaultConfig().template_;
    t.frontend_theme = theme.empty() ? def.frontend_theme : theme;
    // The key into both memories, so it must be bound after the new theme is set.
    const std::string& id = t.frontend_theme;
    // Picks a value in this order: the given one, the one remembered for this theme, the current
    // one, the default. Say theme "a" remembers "blue" and the current colour is "red". Switching
    // to "a" without a colour gives "blue"; switching to "c", which remembers nothing, keeps "red"
    // and records it for "c".
    auto remember = [&](std::string& current, std::map<std::string, std::string>& memory, const std::string& given,
                        const std::string& fallback) {
      if (!given.empty()) {
        current = given;
        memory[id] = given;
        return;
      }
      auto it = memory.find(id);
      std::string remembered = it == memory.end() ? "" : Trim(it->second);
      if (!remembered.empty()) {
        current = remembered;
      } else if (!Trim(current).empty()) {
        memory[id] = current;
      } else {
        current = fallback;
        memory[id] = fallback;
      }
    };
    remember(t.theme_color, t.theme_colors, color, def.theme_color);
    remember(t.cover_style, t.cover_styles, cover, def.cover_style);
    normalizeTemplateConfig(t);
    return Error();
  });
}

// The cache holds the links as stored, so cleaning happens on each call and on a copy.
std::vector<TopNavLink> LoadTopNavConfig() {
  auto links = StoredLinks();
  if (!links) return {};
  return SanitizeTopNavLinks(*links, /*visible_only=*/false);
}

std::optional<std::vector<TopNavLink>> GetTopNavLinks() {
  // This pointer keeps the list alive after the cache lock is released, even if another thread
  // reloads the links meanwhile.
  auto links = StoredLinks();
  if (!links || links->empty()) return std::nullopt;
  std::vector<TopNavLink> visible = SanitizeTopNavLinks(*links, /*visible_only=*/true);
  // A list with nothing but hidden links ends here and gives the same answer as a missing file.
  if (visible.empty()) return std::nullopt;
  return visible;
}

}  // namespace lm
