// The top navigation editor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/site_settings.h"

namespace lm {

// The posted links as they are stored: text, address and icon trimmed, the
// address without control characters; links without text, or whose address
// is empty or not allowed (url::IsAllowedNavURL), dropped; target "_blank"
// only when exactly so.
std::vector<TopNavLink> cleanPostedNavLinks(const std::vector<TopNavLink>& posted);

// Replaces the stored links with the cleaned list (an empty list removes
// every link).
Error saveTopNavEditor(const std::vector<TopNavLink>& posted);

}  // namespace lm
