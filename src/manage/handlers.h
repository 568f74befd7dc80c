// Content and site-management handlers: JSON APIs the Router reaches and
// back-office pages the dispatcher reaches.
#pragma once

#include <cstddef>

#include "http/message.h"

namespace lm {

// Request-body caps of the upload APIs, a little above their file limits.
inline constexpr size_t kLogoUploadBodyLimit = 2098176;   // 2 MiB + 1 KiB
// 192 * 1024 bytes. The cap applies to the whole body, so multipart boundaries and part headers
// count towards it along with the picture.
inline constexpr size_t kFaviconUploadBodyLimit = 196608;  // 192 KiB

void HandleAdminDirectoriesAPI(http::Response& w, const http::Request& r);
void HandleAdminReindexAPI(http::Response& w, const http::Request& r);
void HandleAdminReindexProgressAPI(http::Response& w, const http::Request& r);
void HandleAdminReindexJobsAPI(http::Response& w, const http::Request& r);
void HandleAdminReindexScheduleAPI(http::Response& w, const http::Request& r);
void HandleAdminSettingsAPI(http::Response& w, const http::Request& r);
void HandleAdminSitePagesAPI(http::Response& w, const http::Request& r);
void HandleAdminThemesAPI(http::Response& w, const http::Request& r);
// GET needs "nav.read" and every other method "nav.write". A POST saves the usable rows and
// reports the others by index and reason under "left_out".
void HandleAdminNavAPI(http::Response& w, const http::Request& r);
void HandleAdminShareAPI(http::Response& w, const http::Request& r);
void HandleAdminStatsAPI(http::Response& w, const http::Request& r);
// Takes the form field "logo". A refused picture is answered with 400 and a failed write with 500;
// on success the same address is returned as both "logo" and "url".
void HandleAdminLogoUploadAPI(http::Response& w, const http::Request& r);
// Looks for the file under "favicon_file", then "favicon". The new file is saved first, then the
// settings; if the settings fail, the new file is removed again and the previous one stays.
void AdminFaviconUploadHandler(http::Response& w, const http::Request& r);
// Saves an empty address before removing the old file, so a failed save never leaves the settings
// naming a file this handler deleted.
void AdminFaviconClearHandler(http::Response& w, const http::Request& r);
void HandleAdminProjectCoverUploadAPI(http::Response& w, const http::Request& r);
void HandleAdminCommentsAPI(http::Response& w, const http::Request& r);
void HandleAdminCommentsSettingsAPI(http::Response& w, const http::Request& r);
void HandleAdminProjectsAPI(http::Response& w, const http::Request& r);
void HandleAdminProjectsCreateAPI(http::Response& w, const http::Request& r);
void HandleAdminDocbaseRootsAPI(http::Response& w, const http::Request& r);
void HandleAdminDocbaseTreeAPI(http::Response& w, const http::Request& r);
void HandleAdminDocbaseFileAPI(http::Response& w, const http::Request& r);
void HandleAdminDocbaseStatAPI(http::Response& w, const http::Request& r);
void HandleAdminDocbaseMkdirAPI(http::Response& w, const http::Request& r);
void HandleAdminDocbaseBatchAPI(http::Response& w, const http::Request& r);
// GET lists entries, POST saves one badge, and other methods get 405.
void HandleAdminEntriesAPI(http::Response& w, const http::Request& r);

// Back-office pages under "/admin".
void renderAdminDashboard(http::Response& w, const http::Request& r);
// Hands the template "can_write", so an admin without "nav.write" can be shown the editor
// differently.
void renderAdminNav(http::Response& w, const http::Request& r);
void renderAdminProjects(http::Response& w, const http::Request& r);
// The query value "project" narrows the list; a project the admin may not view gives 403.
void renderAdminEntries(http::Response& w, const http::Request& r);
void renderAdminSettings(http::Response& w, const http::Request& r);
void renderAdminComments(http::Response& w, const http::Request& r);
void renderAdminShare(http::Response& w, const http::Request& r);
void renderAdminSitePages(http::Response& w, const http::Request& r);
void renderAdminStats(http::Response& w, const http::Request& r);
void renderAdminThemes(http::Response& w, const http::Request& r);
void handleAdminAnnouncements(http::Response& w, const http::Request& r);

}  // namespace lm
