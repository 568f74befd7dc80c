// Tests that run every case on SQLite and on the test MariaDB server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/testenv.h"

namespace lm::test {

enum class Backend { kSQLite, kMySQL };

std::string BackendName(const testing::TestParamInfo<Backend>& info);

// A MySQL database name no other test process uses, starting with `prefix`.
std::string UniqueMySQLName(std::string_view prefix);
// Drops a database of the test server; a failure only leaves it behind in
// the throwaway server.
void DropMySQLDatabase(const MySQLEndpoint& e, const std::string& name);

}  // namespace lm::test

// Instantiates a value-parameterised suite on both backends.
#define LM_BOTH_BACKENDS(name)                                                                                  \
  INSTANTIATE_TEST_SUITE_P(Both, name, testing::Values(::lm::test::Backend::kSQLite, ::lm::test::Backend::kMySQL), \
                           ::lm::test::BackendName)
