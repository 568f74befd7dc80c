// The portal page "/" (HandlePortal in site/handlers.h) and two page
// helpers the project, entry, thumbnail and admin pages share.
#pragma once

#include <string>
#include <string_view>

#include "core/db.h"
#include "render/page_model.h"

namespace lm {

// The address a page shows for a stored cover reference: blank -> "",
// backslashes as "/", http(s) (any case) and rooted paths unchanged,
// anything else "/" + the reference without one leading "./".
std::string projectCoverDisplayURL(std::string_view stored);

// Extra "share_bar_enabled", "share_platforms" (key -> on) and
// "share_platform_order" (catalogue keys in order).
void attachSharePageFlags(TemplateData& td);


}  // namespace lm
