// The top navigation editor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/site_settings.h"
#include "core/error.h"

namespace lm {

// A posted link that was not stored: its place in the posted list and why
// ("no_text", "no_url" or "not_allowed").
struct NavLinkLeftOut {
  size_t index = 0;
  std::string reason;
};

// The posted links as they are stored: text, address and icon trimmed, the
// address without control characters; links without text, or whose address
// is empty or not allowed (url::IsAllowedNavURL), dropped (and listed in `left_out` when given);
// target "_blank" only when exactly so.
std::vector<TopNavLink> cleanPostedNavLinks(const std::vector<TopNavLink>& posted,
                                            std::vector<NavLinkLeftOut>* left_out = nullptr);

// Replaces the stored links with the cleaned list (an empty list removes
// every link).
Error saveTopNavEditor(const std::vector<TopNavLink>& posted, std::vector<NavLinkLeftOut>* left_out = nullptr);

}  // namespace lm
