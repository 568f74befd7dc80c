// The document tree the public-site server tests index: two visible
// projects and one that is hidden after indexing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "core/json.h"
#include "support/installed_site.h"

namespace lm::test {

inline void WriteSampleTree(const InstalledSite& site) {
  site.Doc("tools/README.md", "---\ntitle: Tools\nsummary: Command-line tools\n---\n# Tools\n\nThe tool box.\n");
  site.Doc("tools/2024-05-01-v1-0.md",
           "---\ntitle: Tools v1.0 released\nsummary: First stable release\ncategories: release\n---\n"
           "The first stable release of the quantum widget.\n");
  site.Doc("tools/2024-06-01-v1-1.md",
           "---\ntitle: Tools v1.1\nsummary: Faster start-up\n---\nStart-up is twice as fast; quantum fixes.\n");
  site.Doc("webapp/README.md", "---\ntitle: Web App\nsummary: The browser client\n---\nThe web client.\n");
  site.Doc("webapp/2024-05-10-launch.md",
           "---\ntitle: Web App launch\nsummary: Quantum dashboard\n---\nThe dashboard goes live.\n");
  site.Doc("secret/README.md", "---\ntitle: Secret\nsummary: Not public\n---\nHidden.\n");
  site.Doc("secret/2024-05-02-internal.md",
           "---\ntitle: Secret quantum plan\nsummary: Internal\n---\nquantum internal notes.\n");
}

// Install with the sample tree, hide the project "secret" and start the
// program; "" or what failed.
inline std::string InstallSampleSite(InstalledSite& site) {
  WriteSampleTree(site);
  std::string err = site.Install();
  if (!err.empty()) return err;
  if (Error e = site.db()->Exec("UPDATE lm_projects SET visible = 0 WHERE slug = 'secret'")) return e.message();
  if (!site.Start()) return "start: " + site.Stderr();
  return "";
}

// The JSON body of a reply (null when it is none).
inline Json JSONOf(const HttpReply& reply) {
  auto v = json::Parse(reply.body);
  return v.ok() ? v.value : Json();
}

}  // namespace lm::test
