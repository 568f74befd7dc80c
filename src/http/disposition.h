// The Content-Disposition value of a download.
#pragma once

#include <string>
#include <string_view>

namespace lm::http {

// `attachment; filename="<ASCII form>"; filename*=UTF-8''<escaped>`
// (RFC 6266): the quoted form keeps printable ASCII other than '"', '\'
// and '%' (anything else becomes "_"), the extended form carries the exact
// name, so no name can end the header value early.
std::string AttachmentDisposition(std::string_view filename);

}  // namespace lm::http
