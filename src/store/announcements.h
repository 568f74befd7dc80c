// The announcements store: published notices for the public pages and the
// navigation, and the editor's operations, on the table `announcements`.
// Each operation has a form on the live handle (GetDB) and one on a given
// handle; the list forms answer empty without a database, the others
// "database unavailable".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace lm {

struct AnnouncementSummary {
  int64_t ID = 0;
  std::string Title;
  int64_t PublishedAt = 0;
  bool ShowInNav = false;
  int64_t SortOrder = 0;
  std::string NavTextColor;
  bool operator==(const AnnouncementSummary&) const = default;
};

struct AnnouncementDetail {
  int64_t ID = 0;
  std::string Title;
  std::string Body;  // cleaned HTML
  int64_t PublishedAt = 0;
};

struct AnnouncementAdminRow {
  int64_t ID = 0;
  bool ShowInNav = false;
  std::string NavTextColor;
  int64_t SortOrder = 0;
  int64_t Status = 0;
  std::string Title;
  std::string Body;
  int64_t PublishedAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t CreatedBy = 0;
};

template <typename T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
};

// Lower-case #rgb or #rrggbb, else "".
std::string NormalizeNavTextColor(std::string_view text);
// Tags removed, references decoded, trimmed, at most 200 characters.
std::string sanitizeAnnouncementTitle(std::string_view text);

Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(int limit);
Result<Page<AnnouncementSummary>> ListAnnouncementsPublic(int64_t page, int64_t size);
Result<AnnouncementDetail> GetAnnouncementPublic(int64_t id);
Result<Page<AnnouncementAdminRow>> ListAnnouncementsAdmin(int64_t page, int64_t size);
Result<AnnouncementAdminRow> GetAnnouncementAdmin(int64_t id);
struct AnnouncementInput {
  bool show_in_nav = false;
  std::string nav_text_color;
  int64_t sort_order = 0;
  int64_t status = 0;
  std::string title;
  std::string body;
};
// id 0 or below creates; validation messages are translated into `lang`.
Result<int64_t> SaveAnnouncementAdmin(int64_t id, int64_t created_by, std::string_view lang, const AnnouncementInput& in);
Error DeleteAnnouncementAdmin(int64_t id);

// The same on a given handle (null: no database). The navigation list is
// kept per handle and limit until SaveAnnouncementAdmin or
// DeleteAnnouncementAdmin runs, which read it again (the writer waits for
// that, not the pages); any other writer of the table calls
// InvalidateAnnouncementsNav. A read that finds another list than the one
// kept moves the content generation.
Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(const DatabasePtr& db, int limit);
void InvalidateAnnouncementsNav();
// The navigation list of every page's frame, which never waits for the
// database: the list last read from the live handle (none when nothing was
// read from it). One that a write has made stale, or older than a minute,
// is read again in the background meanwhile.
std::vector<AnnouncementSummary> KeptAnnouncementsNav(int limit);
Result<Page<AnnouncementSummary>> ListAnnouncementsPublic(const DatabasePtr& db, int64_t page, int64_t size);
Result<AnnouncementDetail> GetAnnouncementPublic(const DatabasePtr& db, int64_t id);
Result<Page<AnnouncementAdminRow>> ListAnnouncementsAdmin(const DatabasePtr& db, int64_t page, int64_t size);
Result<AnnouncementAdminRow> GetAnnouncementAdmin(const DatabasePtr& db, int64_t id);
Result<int64_t> SaveAnnouncementAdmin(const DatabasePtr& db, int64_t id, int64_t created_by, std::string_view lang,
                                      const AnnouncementInput& in);
Error DeleteAnnouncementAdmin(const DatabasePtr& db, int64_t id);

}  // namespace lm
