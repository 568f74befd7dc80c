// The page of one changelog entry (an update or the project brief),
// rendered from its Markdown file on every request, with its counts, the
// visitor's reactions, the approved comments and its neighbouring updates.
#pragma once

#include <string>
#include <string_view>

#include "core/fs.h"
#include "http/message.h"
#include "store/db.h"

namespace lm {

// rel_path: the cleaned path below the project folder, no leading "/".
void renderEntryDetail(http::Response& w, const http::Request& r, std::string_view slug, std::string_view rel_path);
// The same with the project row already looked up (nullptr: look it up).
void renderEntryDetailFor(http::Response& w, const http::Request& r, std::string_view slug,
                          std::string_view rel_path, const Row* project);
// The same for a file already resolved to `abs_path`; `file`, when it
// exists, is that file's status as the resolution read it.
void renderEntryDetailAt(http::Response& w, const http::Request& r, std::string_view slug, std::string_view rel_path,
                         const std::string& abs_path, const Row* project, const fs::FileInfo* file = nullptr);

}  // namespace lm
