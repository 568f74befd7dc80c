// The site settings editor: identity (name, description, keywords, logo)
// and language (default pack, visitors' switch), saved through the one
// settings-update function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace lm {

// The identity block of a request body. Members absent from the block, or
// of the wrong type, count as their zero value (the block replaces the
// identity whole).
struct SiteIdentityInput {
  std::string name;
  std::string description;
  std::string keywords;
  std::string logo_type;
  std::string logo;
  std::string logo_icon;
  std::string logo_icon_color;
  std::string logo_icon_shape;
  int64_t logo_icon_size = 0;
  int64_t logo_font_size = 0;
  std::string logo_text_color;
};

// What a POST to the settings API asks. A body that is not a JSON object
// asks nothing.
struct SiteSettingsInput {
  std::optional<SiteIdentityInput> app;
  std::string language_default;  // trimmed; blank leaves the default language
  std::optional<bool> language_allow_switch;
};
SiteSettingsInput parseSiteSettingsBody(std::string_view body);

// An address an image logo may have: "/cache/logo/" followed by a file
// name, without "..", quotes, backslashes or control characters.
bool isSafeLogoImageURL(std::string_view url);

// The configured language folder, "./language" when blank.
std::string settingsLanguageFolder();

// The outcome of a save: on success the default language that now holds
// when the request changed it ("" otherwise). A refusal carries its HTTP
// status and message; nothing has changed then.
struct SiteSettingsSaved {
  int status = 200;
  std::string message;
  std::string applied_language;
};
// Checks everything first, saves the change on the live record through
// UpdateSiteSettings, and only after the file is written makes the running
// language settings follow.
SiteSettingsSaved saveSiteSettingsInput(const SiteSettingsInput& in);

// {language_default, language_allow_switch, language_packs} of the live record.
Json siteLanguageSettingsJson();

}  // namespace lm
