#include <mutex>
#include <shared_mutex>

#include "core/db.h"

namespace lm {

namespace {
std::shared_mutex g_db_mu;  // the database lock: guards g_db, the live handle
DatabasePtr g_db;
}  // namespace

DatabasePtr GetDB() {
  std::shared_lock lock(g_db_mu);
  return g_db;
}

Error CloseDB() {
  std::unique_lock lock(g_db_mu);
  if (!g_db) return Error();
  Error err = g_db->Close();
  g_db.reset();
  return err;
}

}  // namespace lm
