// The catch-all of the public site: project pages, project statistics,
// entry pages and media files below a project, and the themed 404 page for
// everything else. A hidden project (visible 0) answers 404 on every path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"
#include "store/db.h"

namespace lm {

// The path below a project: media files as files, ".md"/".markdown" as
// entry pages, anything else 404. `rel`: the path after the slug, cut from
// the request's clean path (no leading "/"); `project`: its row as looked
// up (nullptr: a folder without a row).
void HandleEntryOrMediaFor(http::Response& w, const http::Request& r, std::string_view slug, std::string_view rel,
                           const Row* project);

// Keeps a row the database named visible, read in generation `content`
// (taken before the read): while no generation moved since, it answers
// the project's lookups without a query (every writer of projects moves
// the generation after writing).
void RememberVisibleProject(const std::string& slug, const Row& row, uint64_t content);

// Served with SVG files of the document root: a script inside one never
// runs on the site's origin, while the image still displays.
inline constexpr const char* kSVGContentSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

}  // namespace lm
