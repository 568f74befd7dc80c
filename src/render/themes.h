// The theme catalogue: theme packages under the themes root, their
// descriptors (theme.json), and the active theme, colour and cover style
// resolved from the configuration with fallbacks that always give usable ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lm {

struct ThemeColorInfo {
  std::string id;
  std::string name;
  std::string name_zh;  // left out when empty
  std::string swatch;   // left out when empty
  Json ToJson() const;
};

// A cover style has the same members; its swatch is a CSS background.
using ThemeCoverStyleInfo = ThemeColorInfo;

struct ThemeInfo {
  std::string id;
  std::string name;
  std::string name_zh;
  std::string version;
  std::string description;
  std::string author;
  std::string path;        // package folder on disk
  std::string url_prefix;  // its public URL
  std::string default_color;
  std::vector<ThemeColorInfo> colors;
  std::string default_cover_style;
  std::vector<ThemeCoverStyleInfo> cover_styles;
  std::string selected_color;
  std::string selected_cover_style;
  bool active = false;
  // Every member but id and name is left out when empty or false.
  Json ToJson() const;
};

// The files every theme package holds, in this order.
extern const std::vector<std::string> requiredThemeFiles;
extern const std::vector<ThemeColorInfo> builtinThemeColors;
extern const std::vector<ThemeCoverStyleInfo> builtinCoverStyles;

bool IsThemeID(std::string_view id);        // ^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$
bool IsThemeOptionID(std::string_view id);  // ^[a-zA-Z0-9][a-zA-Z0-9_-]{0,31}$

std::string ThemesDir();
std::string AdminTemplateDir();
// The theme the site shows: the configured one (when its id is valid, else
// "default"), or "default" while the configured one did not load.
std::string ActiveFrontendThemeID();
// The configured theme id ("default" when it is not a valid id), loaded or not.
std::string ConfiguredFrontendThemeID();

// A configured theme whose templates did not load: the site shows
// "default" in its place until a load of it succeeds. Kept by the template
// loader (render/templates), read by the back office.
struct UnloadedTheme {
  std::string id;
  std::string reason;
};
std::optional<UnloadedTheme> UnloadedFrontendTheme();
void SetUnloadedFrontendTheme(std::optional<UnloadedTheme> theme);
// The back office's notice of it in the language; "" while every theme loads.
std::string UnloadedThemeNotice(std::string_view lang);
std::string ThemeDiskPath(std::string_view id);
std::string ThemeURLPrefix(std::string_view id);
// Nothing for a complete package, else a "does not exist" error. The
// check and loadThemeMeta's descriptor are kept while the folder and
// theme.json look the same on disk (size and times).
Error ValidateThemePackage(std::string_view id);

std::vector<ThemeColorInfo> normalizeColorList(const std::vector<ThemeColorInfo>& list);
std::vector<ThemeCoverStyleInfo> normalizeCoverStyleList(const std::vector<ThemeCoverStyleInfo>& list);
ThemeInfo loadThemeMeta(const std::string& folder, std::string_view id);

// One entry per complete package in folder-name order; nullopt-like
// `readable` false when the root cannot be read (callers write null).
struct ThemeCatalog {
  bool readable = false;
  std::vector<ThemeInfo> themes;
};
ThemeCatalog ListFrontendThemes();

std::string ResolveFrontendThemeID(std::string_view id);
std::string ResolveThemeColorID(std::string_view theme, std::string_view wanted);
std::string ResolveCoverStyleID(std::string_view theme, std::string_view wanted);
std::string ActiveThemeColorID();
std::string ActiveCoverStyleID();

// Names translated by "theme.package.<id>", "theme.color.<id>" and
// "theme.cover.<id>", the description by "theme.description.<id>", where
// the pack has them; name_zh cleared.
std::vector<ThemeInfo>& LocalizeThemeCatalog(std::string_view lang, std::vector<ThemeInfo>& list);

#ifdef LUMERET_TEST_HOOKS
// How old a folder's or file's times must be before its check or
// descriptor is kept (2 s in the product). Tests only.
void SetThemeDiskSettleForTest(int64_t ns);
#endif

}  // namespace lm
