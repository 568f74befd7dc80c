// The site settings editor: identity (name, description, keywords, logo)
// and language (default pack, visitors' switch), saved through the one
// settings-update function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "core/json.h"

namespace lm {

// What a POST to the settings API asks; none for a body that is not a JSON
// object (or is nested too deep to read). `app` holds the identity members of the body (name,
// description, keywords and the logo fields); members absent from the
// block, or of the wrong type, count as their zero value, since the block
// replaces the identity whole.
struct SiteSettingsInput {
  std::optional<AppConfig> app;
  std::string language_default;  // trimmed; blank leaves the default language
  std::optional<bool> language_allow_switch;
};
std::optional<SiteSettingsInput> parseSiteSettingsBody(std::string_view body);

// The longest site name, in characters; a longer one is refused with
// "site name too long (at most 120 characters)".
inline constexpr size_t kSiteNameMaxChars = 120;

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
  Error cause;  // the write that failed (answered by writeSaveFailure)
};
// Checks everything first, saves the change on the live record through
// UpdateSiteSettings, and only after the file is written makes the running
// language settings follow.
SiteSettingsSaved saveSiteSettingsInput(const SiteSettingsInput& in);

// {language_default, language_allow_switch, language_packs} of the live record.
Json siteLanguageSettingsJson();

}  // namespace lm
