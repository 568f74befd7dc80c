// What the site-management tests share: today's admin action log.
#pragma once

#include <filesystem>
#include <string>

#include "core/timeutil.h"
#include "support/site.h"

namespace lm::test {

// Today's admin action log ("" before the first record).
inline std::string TodayLog(const InstalledSite& site) {
  std::string rel = "cache/admin_log/" + timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d") + ".log";
  return std::filesystem::exists(site.dir().Sub(rel)) ? site.dir().Read(rel) : "";
}

}  // namespace lm::test
