// The portal page "/" (HandlePortal in site/handlers.h) and two page
// helpers the project, entry, thumbnail and admin pages share.
#pragma once

#include <string>
#include <string_view>

#include "render/page_model.h"
#include "store/db.h"

namespace lm {

// The address a page shows for a stored cover reference: blank -> "",
// backslashes as "/", http(s) (any case) and rooted paths unchanged,
// anything else "/" + the reference without one leading "./".
std::string projectCoverDisplayURL(std::string_view stored);

// Extra "share_bar_enabled", "share_platforms" (key -> on) and
// "share_platform_order" (catalogue keys in order).
void attachSharePageFlags(TemplateData& td);


}  // namespace lm

namespace lm {

// The portal's project cards, ranked and in their final order: visible
// projects, or the folders of the document root when there are none
// (never a folder whose project row is hidden). A failed query is an
// error, never an empty or a folder list.
Result<Json> loadPortalProjectCards();
// The display keys of one card (url, last_entry_display, cover, cover_thumb,
// badge_position, badge_pos_class, badge_color_resolved).
void decoratePortalCard(Json& card);
// "badge-pos-tl" / -tr / -bl / -br of a badge position text.
std::string badgePosClass(std::string_view position);

}  // namespace lm
