// Content types: by file extension, else sniffed from the first 512 bytes
// with the WHATWG MIME-sniffing rules.
#pragma once

#include <string>
#include <string_view>

namespace lm::http {

// "text/css; charset=utf-8" for ".css"; "" for an unknown extension.
std::string ContentTypeForExtension(std::string_view ext);
// Always answers a type ("application/octet-stream" at worst).
std::string DetectContentType(std::string_view data);

}  // namespace lm::http
