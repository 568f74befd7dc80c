// The older and newer update next to each entry of a project in changelog
// order, worked out when the project is indexed and kept on the entry rows
// (prev_entry_id, next_entry_id: 0 for none, -1 while not worked out), so
// an entry page reads them instead of ordering the project's updates.
#pragma once

#include <cstdint>
#include <string>

#include "store/db.h"

namespace lm {

constexpr int64_t kNeighboursUnknown = -1;

// Sets both columns on every entry of the project: the active updates get
// their neighbours among the active updates, every other row 0. Rows that
// already hold the right values are not written.
Error StoreEntryNeighbours(Connection& c, const std::string& prefix, int64_t project_id);

}  // namespace lm
