// The public announcements pages at "/announcements": the paged list and
// one announcement by its "id" (HandlePublicAnnouncements in
// site/handlers.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "render/page_model.h"
#include "store/announcements.h"

namespace lm {

namespace http {
class Request;
}

inline constexpr int kPublicAnnouncementsPageSize = 25;

// Local "YYYY-MM-DD HH:MM", or "—" for 0 and below.
std::string formatAnnounceTime(int64_t unix_seconds);
// [{"ID", "Title", "PublishedAtDisplay"}] of the summaries.
Json mapPublicAnnounceList(const std::vector<AnnouncementSummary>& items);

void applyAnnouncementsListSEO(TemplateData& td, const http::Request& r);
void applyAnnouncementDetailSEO(TemplateData& td, const http::Request& r, const AnnouncementDetail& detail);

}  // namespace lm
