// The site pages editor: built-in and custom page texts per content
// language, custom pages, the footer navigation and the compliance texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace lm {

// A loose flag: null or absent false; booleans as they are; numbers true
// when not 0; texts "", "0", "false", "off", "no" false and "1", "true",
// "on", "yes" true (any case, blanks ignored), other texts true when they
// read as a non-zero number; anything else false.
bool jsonTruthy(const Json* value);

// The content language of a request: the trimmed code normalised, or the
// running default language when blank; nullopt unless it is a plain code
// with an installed pack (so no outside text becomes an overlay folder).
std::optional<std::string> siteContentLanguage(std::string_view raw);

// One tab per editable page ({"stem", "label"}), built-in pages first.
Json adminSitePageTabItems(std::string_view lang);
// Stem -> default footer label of every editable page.
Json adminSitePagesNavDefaults(std::string_view lang);

// A POST of the editor: HTTP status, message and data of the answer, and
// the action-log record when the store call succeeded.
struct SitePagesReply {
  int status = 200;
  std::string message;
  Json data;
  std::string log_action;
  Error cause;  // a store that could not write for want of disk space (answered 507)
};
// `ui_lang` names the navigation defaults of a "save_nav" answer.
SitePagesReply handleSitePagesPost(const Json& body, std::string_view ui_lang);

}  // namespace lm
