// Where the statements of a visitor-facing write or read run: the live
// handle, or a transaction on it, together with the handle's dialect and
// table prefix (a transaction knows neither).
#pragma once

#include <string>

#include "store/db.h"

namespace lm {

struct StatsDB {
  Queryer* q = nullptr;
  DBKind kind = DBKind::kSQLite;
  std::string prefix;

  // The handle itself; empty when db is null.
  static StatsDB Of(const DatabasePtr& db) {
    StatsDB s;
    if (db) {
      s.q = db.get();
      s.kind = db->Kind();
      s.prefix = db->Prefix();
    }
    return s;
  }
  // A transaction (or connection) taken from db.
  static StatsDB In(Queryer& tx, const DatabasePtr& db) {
    StatsDB s = Of(db);
    if (db) s.q = &tx;
    return s;
  }
  explicit operator bool() const { return q != nullptr; }
  std::string T(const char* table) const { return prefix + table; }
};

}  // namespace lm
