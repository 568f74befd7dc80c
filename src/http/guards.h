// Path guards: URL path cleaning, the sensitive-path test, the static
// extension allow-list, the 403 handler, guarded file servers and the
// mapping of user-supplied relative paths into a root folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "http/message.h"

namespace lm {

// A URL path that is not a request's own (that one is kept clean with the
// request, Request::CleanPath), cleaned lexically, without a trailing "/",
// and rooted; a relative path keeps its leading ".." ("../x" gives "/../x").
std::string NormalizeURLPath(std::string_view p);
// Whether a segment of the cleaned path begins with ".": such names are
// never public, whatever serves the path.
bool HasDotSegment(std::string_view p);
// Whether a path lies in a tree that is never served: the data, cache and
// language folders, less the upload folders and the language flags. For
// requests the mux's deny routes carry the rule out (RegisterRoutes), and
// nothing after them tests it again.
bool IsBlockedSensitivePath(std::string_view p);
bool IsLanguagePackFlagSVGPath(std::string_view p);
bool IsSafeStaticRelativePath(std::string_view rel);

// Always 403 "Forbidden".
void DenySensitiveHandler(http::Response& w, const http::Request& r);
// Serves files below `folder` for paths under `prefix` whose rest (of the
// request's clean path) passes IsSafeStaticRelativePath; anything else 403
// "Forbidden".
http::Handler GuardedFileServer(std::string folder, std::string prefix);

// The text of every refusal of ResolveUnderRoot.
constexpr const char* kPathEscapes = "path escapes document root";
// Maps a relative path into root; an escape is the kPathEscape error.
// `clean_rel`, when given, gets the path below root it mapped (cleaned,
// backslashes read as "/", no leading "/").
Result<std::string> ResolveUnderRoot(std::string_view root, std::string_view rel, std::string* clean_rel = nullptr);

}  // namespace lm
