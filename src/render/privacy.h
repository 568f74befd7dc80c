// Masks for personal data shown on pages, and the markup that carries both
// the masked and the full value (the style sheets reveal it on hover or
// focus). Characters are Unicode code points; inputs are trimmed first.
#pragma once

#include <string>
#include <string_view>

namespace lm {

std::string MaskText(std::string_view text);
std::string MaskUsername(std::string_view text);
std::string MaskEmail(std::string_view text);
std::string MaskDisplayURL(std::string_view text);
std::string MaskIP(std::string_view text);
// "ip", "url", "email", "username"; any other kind masks as text.
std::string maskByKind(std::string_view kind, std::string_view value);
// The keep-first / keep-last rule the e-mail and URL masks share.
std::string maskKeepEnds(std::string_view text, int keep_first, int keep_last);

// <span class="qv-privacy qv-privacy--KIND" ...> with the mask and the full
// value in two inner spans; empty for an empty value.
std::string PrivacyHTML(std::string_view kind, std::string_view value);

}  // namespace lm
