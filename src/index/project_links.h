// Project website and demo links: every stored or shown link is an http or
// https URL of at most 500 bytes; a demo list holds at most 10 distinct
// links, stored one a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace lm {

constexpr size_t kMaxWebsiteURLBytes = 500;
constexpr size_t kMaxDemoURLs = 10;

// The normalised link, or "" when the text is no usable http(s) address.
std::string NormalizeWebsiteURL(std::string_view text);
// Host (with port) of the normalised link, one leading "www." removed.
std::string WebsiteHost(std::string_view text);

// Raw items of a demo text: a JSON array of strings, or links separated by
// line breaks, ";", "," or "|", unquoted.
std::vector<std::string> splitDemoRaw(std::string_view text);
std::vector<std::string> DecodeDemoURLs(std::string_view text);
// The items of `text`, then those of each list element; normalised,
// de-duplicated, at most kMaxDemoURLs.
std::vector<std::string> MergeDemoURLs(std::string_view text, const std::vector<std::string>& more);
// Stored form: links joined by "\n" ("" when none).
std::string EncodeDemoURLs(const std::vector<std::string>& links);
// [{"url": link, "host": WebsiteHost(link)}, ...] for templates.
Json DemoLinkViews(const std::vector<std::string>& links);
// JSON array text of the links ("[]" when none).
std::string DemoURLsJSON(const std::vector<std::string>& links);

}  // namespace lm
