// The built-in text pages (help, terms, privacy, contact, about) and the
// custom pages (HandlePublicStaticPage in site/handlers.h), with their
// search-engine fields and the HTML-to-text reduction their descriptions
// (and the announcement pages') are made from.
#pragma once

#include <string>
#include <string_view>

#include "render/page_model.h"

namespace lm {

namespace http {
class Request;
}

inline constexpr const char* kRobotsStaticPage = "index, follow, max-snippet:-1";

// "<br>", "<br/>" and "<br />" become spaces, tags are dropped (character
// references stay), runs of white space become single spaces.
std::string stripHTMLToText(std::string_view html);
// The description form: more than 160 code points are cut to 157 and "…".
std::string descriptionFromHTML(std::string_view html);

void applyStaticPageSEO(TemplateData& td, const http::Request& r, std::string_view stem, std::string_view title,
                        std::string_view body_html);

}  // namespace lm
