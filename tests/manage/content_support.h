// What the content-management server tests share: the
// day's action log and the JSON of a page's script element.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/timeutil.h"
#include "support/site.h"

namespace lm::test {

// Today's action log of the site.
inline std::string AdminLogToday(const InstalledSite& site) {
  return site.dir().Read("cache/admin_log/" + timeutil::FormatLocal(timeutil::NowUnix(), "%Y-%m-%d") + ".log");
}
inline bool Logged(const InstalledSite& site, const std::string& action) {
  return AdminLogToday(site).find("\"act\":\"" + action + "\"") != std::string::npos;
}

// The JSON of a <script type="application/json" id="..."> element.
inline Json ScriptJSON(const std::string& html, const std::string& id) {
  std::string open = "<script type=\"application/json\" id=\"" + id + "\">";
  size_t at = html.find(open);
  if (at == std::string::npos) return Json();
  at += open.size();
  size_t end = html.find("</script>", at);
  auto parsed = json::Parse(html.substr(at, end - at));
  return parsed.ok() ? parsed.value : Json();
}

// Starts a reindex of `target` ("all" or a slug) and waits for the job;
// its last progress record.
inline Json ReindexAndWait(int port, const CookieJar& jar, const std::string& target) {
  Json body = target == "all" ? Json{{"all", true}} : Json{{"project", target}};
  HttpReply started = Call(port, jar, "POST", "/api/admin/reindex", body.dump());
  EXPECT_EQ(started.status, 200) << started.body;
  Json p;
  for (int i = 0; i < 400; ++i) {
    p = BodyJSON(Call(port, jar, "GET", "/api/admin/reindex/progress"));
    if (p["data"]["status"] != "running") return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "reindex did not finish";
  return p;
}

// A PNG of 1 x 1 pixel followed by `pad` zero bytes.
inline std::string TinyPNG(size_t pad = 0) {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
      0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
      0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  std::string s(reinterpret_cast<const char*>(png), sizeof png);
  s.append(pad, '\0');
  return s;
}

}  // namespace lm::test
