// Page-view figures of project and entry pages, read from `page_stats`
// (url_path "/" + slug for a project page, "/" + url_path for an entry).
// The counting API ("/api/page/view") writes the same table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace lm {

// Creates `page_stats` and the traffic tables on the live database once
// per handle. A failed attempt is retried by the next call; no database is
// no error.
Error EnsurePageStatsSchema();

// The path as counted: trimmed, cleaned (NormalizeURLPath), one trailing
// "/" dropped; "" for "/", an empty path, one containing ".." or one longer
// than 512 bytes.
std::string normalizePageViewPath(std::string_view text);

// view_count of the row whose url_path equals path exactly; 0 without a
// database, for an empty path, without a row and on error.
int64_t getPageViewCount(const DatabasePtr& db, std::string_view path);
// The same on a connection already held (prefix: the table prefix).
int64_t getPageViewCountOn(Queryer& q, const std::string& prefix, std::string_view path);
// getPageViewCount of the normalised path on the live database.
int64_t LoadPageViewCount(std::string_view path);
// Normalised path -> view count of every given path that has a row, in
// one query (an empty list touches nothing).
std::map<std::string, int64_t> LoadEntryViewCounts(const std::vector<std::string>& paths);

}  // namespace lm
