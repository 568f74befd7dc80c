// Serving files from disk: Content-Type from the extension (else sniffed),
// Last-Modified with If-Modified-Since (304), one byte range (206, 416) and
// HEAD. Bodies are streamed from the file, not loaded, except text files for
// clients that take gzip: those go out compressed, made once and kept.
// Links with a version parameter ("?v=") are cached for a year.
#pragma once

#include <string>

#include "http/message.h"

namespace lm::http {

// Serves the regular file at fs_path; a missing file, a folder or a write's
// temporary file (fs::IsTempName) answers plain 404 "404 page not found". `content_type` overrides the detection.
void ServeFile(Response& w, const Request& r, const std::string& fs_path, const std::string& content_type = "");

// A file server over `root`: the request path with `strip_prefix` removed
// is the path below root ("/template/" over "./template").
Handler FileServer(std::string root, std::string strip_prefix);

}  // namespace lm::http
