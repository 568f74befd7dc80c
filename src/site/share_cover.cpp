// Cover display addresses and the share-bar flags of the page model.
#include <nlohmann/json.hpp>

#include "core/site_settings.h"
#include "core/strings.h"
#include "site/portal.h"

namespace lm {

std::string projectCoverDisplayURL(std::string_view stored) {
  std::string s = ReplaceAll(Trim(stored), "\\", "/");
  if (s.empty()) return "";
  if (HasPrefixFoldASCII(s, "https://") || HasPrefixFoldASCII(s, "http://") || StartsWith(s, "/")) return s;
  if (StartsWith(s, "./")) s.erase(0, 2);
  return "/" + s;
}

void attachSharePageFlags(TemplateData& td) {
  if (!td.Extra->is_object()) td.Extra = Json::object();
  td.Extra["share_bar_enabled"] = IsShareBarEnabled();
  Json platforms = Json::object();
  for (const auto& [k, on] : GetSharePlatforms()) platforms[k] = on;
  td.Extra["share_platforms"] = std::move(platforms);
  Json order = Json::array();
  for (const auto& p : SharePlatformCatalog) order.push_back(p.key);
  td.Extra["share_platform_order"] = std::move(order);
}

}  // namespace lm
