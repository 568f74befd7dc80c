// The HTML cleaner of everything administrators write for visitors (site
// page bodies, compliance texts, announcements).
#pragma once

#include <string>
#include <string_view>

namespace lm {

// Parses the text as an HTML5 fragment and writes back only allowed
// elements and attributes: scripts, styles, frames, plug-ins, forms, SVG and
// MathML go with their content, unknown elements keep their content, event
// handlers and unknown attributes go, and addresses that are not http(s),
// mailto, tel, relative or (for images) data:image become "#". Blank input
// gives "", the result is trimmed.
std::string SanitizePublicPageHTML(std::string_view html);

// Character references of the text decoded ("&amp;" -> "&"), as a browser
// reads them in element text; markup is not interpreted.
std::string UnescapeHTMLText(std::string_view text);

}  // namespace lm
