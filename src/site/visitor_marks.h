// A visitor's marks (likes and useful votes) on every entry, read in one
// statement and kept by visitor: kept entry pages then show a visitor's
// marks on each page without a query per page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace lm {

struct VisitorMarkSet {
  // False: the visitor has more marks than one read takes, none held here
  // (each entry's are read on their own).
  bool complete = true;
  std::vector<int64_t> liked, useful;  // entry ids, sorted
  bool Liked(int64_t entry_id) const;
  bool Useful(int64_t entry_id) const;
};

// The visitor's marks as kept, or null: never read, a reaction of theirs
// recorded since, another content generation or database handle.
std::shared_ptr<const VisitorMarkSet> FindVisitorMarks(const DatabasePtr& db, const std::string& visitor);
// Reads them (never null), kept unless a reaction was recorded meanwhile.
Result<std::shared_ptr<const VisitorMarkSet>> ReadVisitorMarks(const DatabasePtr& db, const std::string& visitor);
// After a reaction of the visitor was recorded: their kept marks go.
void VisitorMarked(const std::string& visitor);

}  // namespace lm
