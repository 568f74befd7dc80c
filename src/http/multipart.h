// multipart/form-data bodies split into their parts.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace lm::http {

// The boundary parameter of a multipart/form-data Content-Type ("" when the
// type is another or the parameter is missing).
std::string MultipartBoundary(std::string_view content_type);

// Splits `body` into r.uploads (parts with a file name or a content type)
// and r.multipart_values (plain fields). False when the body is malformed;
// then neither holds anything, so a cut form never passes for a whole one.
bool ParseMultipart(std::string_view body, std::string_view boundary, Request& r);

}  // namespace lm::http
