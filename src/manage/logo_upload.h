// The uploaded site logo: one picture "site_logo.<ext>" in ./cache/logo,
// served at "/cache/logo/". The upload changes no setting; the settings
// page then stores the returned address as the logo.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lm {

inline constexpr size_t kLogoMaxBytes = 2097152;         // 2 MiB
inline constexpr const char* kLogoFolder = "./cache/logo";

struct LogoStored {
  int status = 200;     // 400 or 500 for a refusal
  std::string message;  // the refusal's text
  std::string url;      // "/cache/logo/site_logo<ext>" on success
  Error cause;          // the write that failed (its text is for the log)
};

// Checks the picture (extension of `filename`, size, sniffed content) and
// stores it in `folder`. The new file is in place before every other
// "site_logo." file is removed, so a failed write keeps the old logo.
LogoStored storeSiteLogo(std::string_view filename, std::string_view data, const std::string& folder = kLogoFolder);

// The address of the picture stored in `folder` ("" when there is none),
// whatever the settings name as the logo: the settings page offers it so
// that a text logo saved after an upload does not lose the picture.
std::string storedSiteLogoURL(const std::string& folder = kLogoFolder);

}  // namespace lm
