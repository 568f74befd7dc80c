#include <mutex>
#include <shared_mutex>

#include "core/db.h"

namespace lm {

namespace {
std::shared_mutex g_db_mu;  // guards g_db, the live handle
DatabasePtr g_db;
}  // namespace

DatabasePtr GetDB() {
  std::shared_lock lock(g_db_mu);
  return g_db;
}

}  // namespace lm
