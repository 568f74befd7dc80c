// The share bar editor: the bar on or off and which platforms it offers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace lm {

// The Boxicons class the editor shows for a platform ("bx-share-alt" for
// a key outside the catalogue).
std::string sharePlatformIcon(std::string_view key);
// A loose flag: null or absent false; booleans as they are; numbers true
// when not 0; texts "1", "true", "on", "yes" (any case, blanks ignored)
// true; anything else false.
bool parseShareBarFlag(const Json* value);

// The saved choice from a request body: the bar flag, and every catalogue
// key with the posted value (false when not named, or null); other keys
// dropped. Nothing when "platforms" is not an object of true and false.
struct ShareChoice {
  bool bar_enabled = false;
  std::map<std::string, bool> platforms;
};
std::optional<ShareChoice> shareChoiceFromBody(const Json& body);
// Saves the choice through the settings-update function.
Error saveShareChoice(const ShareChoice& choice);

// {share_bar_enabled, platforms, enabled_count, cache_path} of the live record.
Json shareReplyData();

}  // namespace lm
