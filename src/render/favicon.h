// The site favicon: upload validation, stored files under ./cache/favicon,
// the recorded settings and the link in the page head.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lm {

inline constexpr size_t kFaviconMaxBytes = 131072;
inline constexpr int kFaviconMinSide = 16;
inline constexpr int kFaviconMaxSide = 256;

// Why an upload was refused: "empty", "too_large", "svg", "format",
// "decode", "too_small", "too_large_dim" (the last two with the size).
struct FaviconError {
  std::string Code;
  int Width = 0;
  int Height = 0;
  std::string Message() const;  // the English text
};

std::optional<FaviconError> ValidateFaviconImage(std::string_view data);
// The translated message for administrators; no error gives the "format" one.
std::string FaviconErrorMessage(std::string_view lang, const std::optional<FaviconError>& err);

bool IsFaviconBytes(std::string_view data);
std::string detectFaviconExt(std::string_view data);  // ".ico" when none matches
bool looksLikeSVG(std::string_view data);
struct FaviconSize {
  int width = 0;
  int height = 0;
};
Result<FaviconSize> faviconImageDimensions(std::string_view data);

// The file name of a valid reference ("/cache/favicon/<name>" with an icon
// extension), else "".
std::string faviconWebName(std::string_view ref);
// "cache/favicon/<name>" for a valid reference, else "".
std::string FaviconAbsPath(std::string_view ref);
std::string FaviconMIMEForPath(std::string_view path);

// Writes ./cache/favicon/favicon_<unix nanoseconds><ext>; its reference.
Result<std::string> SaveFaviconFile(std::string_view data);
void RemoveFaviconFile(std::string_view ref);

// From the live configuration (block app: favicon_url, favicon_revision).
std::string EffectiveFaviconURL();
std::string FaviconPublicHref();
struct FaviconHead {
  std::string href;
  std::string type;
};
FaviconHead FaviconHrefForHTML();
int64_t NextFaviconRevision();
// Records the reference (reduced to a valid one or "") and the revision in
// the site settings; the live configuration changes only when that succeeds.
Error SaveFaviconSettings(std::string_view ref, int64_t revision);

}  // namespace lm
