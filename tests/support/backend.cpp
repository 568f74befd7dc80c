/*
 * Names and drops the throwaway MySQL databases of tests, and labels parameterised tests by
 * backend.
 */
#include "support/backend.h"

#include <unistd.h>

#include <atomic>
#include <random>

#include "store/db.h"

namespace lm::test {

std::string BackendName(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kMySQL ? "MySQL" : "SQLite";
}

std::string UniqueMySQLName(std::string_view prefix) {
  // The process id separates processes, the atomic counter separates calls within one, and the
  // random part helps when a later run gets the same process id.
  static std::atomic<int> n{0};
  std::random_device rd;
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(n++) + "_" +
         std::to_string(rd() % 100000);
}

void DropMySQLDatabase(const MySQLEndpoint& e, const std::string& name) {
  // Connecting to the database itself works because it exists.
  auto h = OpenMySQLEndpoint("lm_", e.host, e.port, e.user, e.password, name, "", "", 1, 1);
  if (h.err) return;
  (void)h.value->Exec("DROP DATABASE IF EXISTS `" + name + "`");
  h.value->Close();
}

}  // namespace lm::test
