// Comment moderation: the newest comments with their entry and project,
// approving and deleting one, and the comment settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "store/db.h"

namespace lm {

inline constexpr int kAdminCommentListLimit = 200;

// The newest comments (at most 200) joined to their entry and project;
// `status` (trimmed) filters when not empty. A comment whose entry or
// project row is gone is listed with empty values for them.
Result<Rows> listAdminComments(const DatabasePtr& db, std::string_view status, bool with_entry_id);

// The refusal of a moderation request (status 200: done).
struct ModerationOutcome {
  int status = 200;
  std::string message;
};
// Checks the id, finds the comment, checks "comments.moderate" on its
// project, checks the action ("approve", "delete" or "reject") and applies
// it. The entry's comment_count follows the approved comments exactly even
// when requests race: only the statement that changes the comment's status
// (or deletes the approved row) moves the count, in the same transaction,
// and the portal's kept totals follow after the commit.
ModerationOutcome moderateComment(const DatabasePtr& db, int64_t admin_id, int64_t comment_id, std::string_view action);

}  // namespace lm
