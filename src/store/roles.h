// The role tables and the four built-in roles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace lm {

// Creates the role tables, adds the admins columns, seeds the built-in
// roles (names in the default language), gives "super_admin" to someone
// when no active super-administrator exists, and clears the access cache.
// Failures are logged with "[schema]".
void EnsureRBACSchema(const DatabasePtr& db);

// Insert-or-ignore of the role with that exact code for the administrator,
// then drops its cached access record. No handle, an id below 1 or an
// unknown code: nothing and no error.
Error BindAdminRoleByCode(const DatabasePtr& db, int64_t admin_id, std::string_view code);

// The built-in role codes in seeding order, and the permissions the seed
// writes for each ("super_admin" gets none: its code grants everything).
const std::vector<std::string>& BuiltinRoleCodes();
const std::vector<std::string>& BuiltinRolePermissions(std::string_view code);

// {code: {"name", "description"}} of the built-in roles in `lang`. The
// stored rows hold the default language's texts (the seed rewrites them at
// every start); pages in another language show these instead.
Json BuiltinRoleTexts(std::string_view lang);

}  // namespace lm
