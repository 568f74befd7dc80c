// Reindex control helpers shared by the dashboard and the schedule API.
#pragma once

#include <cstdint>
#include <string>

namespace lm {

struct ReindexTimeDisplay {
  int64_t unix_seconds = 0;
  std::string text;  // local "YYYY-MM-DD HH:MM", "—" for none
};

// The latest successful job's finish, else the latest project indexing.
ReindexTimeDisplay lastReindexTime();

}  // namespace lm
