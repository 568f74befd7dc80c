// A project's changelog page: header, up to 100 updates newest first with
// their counts, month calendar, month list, filters ("date", "ym", "cal"),
// brief link and neighbouring projects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.h"
#include "store/db.h"

namespace lm {

// The project row, or the minimal {slug, alias} of a folder without one.
void renderProjectPage(http::Response& w, const http::Request& r, const Row& project);
// The same through the page cache: kept once per content generation, the
// engagement figures filled in per request.
void serveProjectPage(http::Response& w, const http::Request& r, const Row& project);
// The kept page of a project whose row cannot be read now, with figures
// still current; false when there is none.
bool serveKeptProjectPage(http::Response& w, const http::Request& r, int64_t project_id);

// The visible projects just before (more recently updated) and after this
// one, in the order the portal's query reads them.
std::pair<std::optional<Row>, std::optional<Row>> adjacentVisibleProjects(std::string_view slug);
std::pair<std::optional<Row>, std::optional<Row>> findAdjacentInProjectList(const Rows& rows, std::string_view slug);
// Trimmed alias, else trimmed slug.
std::string projectDisplayName(const Row& project);

// Updates listed at most.
inline constexpr int kProjectPageEntryLimit = 100;

}  // namespace lm
