// The project settings sync of every indexer pass: the project's settings
// file is completed from its brief (project.md, README.md, readme.md,
// index.md) and fixed defaults, written back, and handed to the indexer.
// Only blank fields, and an alias that merely repeats the slug, are filled.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/project_settings.h"

namespace lm {

constexpr const char* kDefaultProjectIcon = "bx bx-code-alt";

// Loads, merges and rewrites the settings file; returns the merged record
// (also when the write failed, which is logged and left in `write_err` for
// the pass to count). real_root: the real path that briefs which are links
// must stay in (the project's own folder).
ProjectOverride syncProjectCacheOnReindex(std::string_view slug, const std::string& folder,
                                          const std::string& real_root, Error* write_err = nullptr);
ProjectOverride mergeProjectOverrideOnReindex(std::string_view slug, const std::string& folder,
                                              const std::string& real_root, ProjectOverride settings);

// The first readable brief's text.
bool readProjectMetaFile(const std::string& folder, const std::string& real_root, std::string* text);
// (alias, summary) from the brief's front matter or first heading.
std::pair<std::string, std::string> readProjectMetaDisplay(const std::string& folder, const std::string& real_root);
std::string cleanProjectDisplayAlias(std::string_view text);
bool projectAliasNeedsMetaFill(std::string_view alias, std::string_view slug);
// (website, demo links) from the briefs, each from the first brief that has it.
std::pair<std::string, std::vector<std::string>> linksFromProjectMetaFile(const std::string& folder,
                                                                          const std::string& real_root);

}  // namespace lm
