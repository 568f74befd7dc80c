// The migration engine on a generated site: every step from SQLite to a
// MariaDB database, timed, side by side with the plain copy (one SELECT of
// each table and one autocommitted INSERT per row) into a second database
// of the same schema.
//   bench_migrate DIR
// DIR is an installed working directory (bench/site_gen.py, site_setup);
// LUMERET_TEST_MYSQL_HOST, _PORT, _USER and _PASSWORD name the server.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "core/path.h"
#include "core/timeutil.h"
#include "setup/migrate.h"
#include "store/db.h"
#include "store/schema.h"

using namespace lm;

namespace {

// An unset variable comes back as an empty string, since a std::string must not be built from a
// null pointer. Callers therefore treat unset and empty alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Prints the failed step and its error, and returns 1 so that main can leave with "return
// Fail(...)". Wrong usage or a missing setting exits with 2 instead.
int Fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

// The anchor: what a copy without pages or transactions costs.
Result<int64_t> PlainCopy(Database& from, Database& to) {
  int64_t rows = 0;
  for (const std::string& t : migrateTables()) {
    const int64_t t0 = timeutil::NowUnixMilli();
    // The whole table is held in memory before its first insert, so the largest table sets the
    // memory this copy needs.
    auto all = from.GetAllPrepared("SELECT * FROM " + from.Prefix() + t);
    if (all.err) continue;  // a table the site has never made
    for (const Row& r : all.value) {
      // Columns, marks and arguments grow in the same pass over the row, which keeps the n-th mark
      // bound to the n-th column. A row with id and title gives "`id`, `title`" and "?, ?". The
      // statement text is built anew for each row.
      std::string cols, marks;
      Args args;
      for (const auto& [c, v] : r) {
        cols += (cols.empty() ? "`" : ", `") + c + "`";
        marks += marks.empty() ? "?" : ", ?";
        args.push_back(v);
      }
      auto id = to.InsertPrepared("INSERT INTO " + to.Prefix() + t + " (" + cols + ") VALUES (" + marks + ")", args);
      // The first failed insert ends the copy, with the table's name put in front of the error.
      if (id.err) return Error::Wrap(t, id.err);
      ++rows;
    }
    // Only tables of more than 1000 rows get a line of their own. The time covers reading the
    // table as well as inserting its rows.
    if (all.value.size() > 1000)
      std::printf("  plain %-10s %7zu rows %7lld ms\n", t.c_str(), all.value.size(),
                  static_cast<long long>(timeutil::NowUnixMilli() - t0));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_migrate DIR\n");
    return 2;
  }
  // Has to come first: "config.json" below is relative to the site's directory.
  if (lm::path::ChangeDir(argv[1]) != 0) return 1;
  const std::string host = Env("LUMERET_TEST_MYSQL_HOST"), port = Env("LUMERET_TEST_MYSQL_PORT");
  const std::string user = Env("LUMERET_TEST_MYSQL_USER"), password = Env("LUMERET_TEST_MYSQL_PASSWORD");
  // Only host and user are required; an empty port or password is passed on as it is.
  if (host.empty() || user.empty()) {
    std::fprintf(stderr, "LUMERET_TEST_MYSQL_* not set\n");
    return 2;
  }
  auto cfg = LoadConfig("config.json");
  if (!cfg.ok()) return Fail("load config", cfg.err);
  // The process id keeps the databases of separate runs apart: process 4321 uses lmbench_4321 for
  // the engine and lmbench_4321_plain for the plain copy.
  const std::string name = "lmbench_" + std::to_string(::getpid());
  {
    // A generated site has no administrator; a migration needs one.
    auto site = OpenSQLiteAt(cfg.value->database.prefix, cfg.value->database.SQLitePath());
    if (!site.ok()) return Fail("open site", site.err);
    (void)site.value->Exec("INSERT INTO " + site.value->Prefix() +
                           "admins (username, password_hash, status) SELECT 'bench', 'x', 1 WHERE NOT EXISTS "
                           "(SELECT 1 FROM " + site.value->Prefix() + "admins)");
    EnsureSchema(site.value);
    // This handle is done before the engine starts; the plain copy opens the site again for itself
    // further down.
    site.value->Close();
  }

  SQLiteToMySQLParams p;
  p.Host = host;
  p.Port = port;
  p.User = user;
  p.Password = password;
  p.Database = name;
  // This call does the work of the "connect" step, which is why the loop below passes over that
  // step. The clock starts after it, so connecting is not part of the engine's time.
  auto connected = SaveMigrateConnect("", kSQLiteToMySQL, p);
  if (!connected.ok()) return Fail("connect", connected.err);
  int64_t t0 = timeutil::NowUnixMilli(), rows = 0;
  for (const MigrateStepDef& step : MigrateSteps()) {
    if (step.ID == "connect") continue;
    int64_t s0 = timeutil::NowUnixMilli();
    MigrateStepRun run = RunMigrateStep(step.ID);
    if (run.err) return Fail(step.ID, run.err);
    // The session is read only once run.err is ruled out. The sum takes in what every step
    // reports, not just the steps that copy tables.
    rows += run.session->LastRows;
    std::printf("  %-10s %7lld rows %7lld ms\n", step.ID.c_str(), static_cast<long long>(run.session->LastRows),
                static_cast<long long>(timeutil::NowUnixMilli() - s0));
  }
  double engine_s = (timeutil::NowUnixMilli() - t0) / 1000.0;
  // Output to a pipe is buffered in full, so the step lines are pushed out before the long plain
  // copy begins.
  std::fflush(stdout);

  auto source = OpenSQLiteAt(cfg.value->database.prefix, cfg.value->database.SQLitePath());
  // The target has its own prefix, "lm_". PlainCopy asks each side for its prefix, so the site's
  // may be a different one.
  auto plain = OpenMySQLEndpoint("lm_", host, port, user, password, name + "_plain", "", "", 0, 0);
  if (!source.ok() || !plain.ok()) return Fail("open", source.ok() ? plain.err : source.err);
  if (Error err = ApplyInstallSchema(plain.value, "mysql")) return Fail("schema", err);
  EnsureSchema(plain.value);
  // Rows that setting up the schema may have put in are emptied out, as they could clash with
  // copied rows of the same key. Schema and emptying both come before the plain copy's clock
  // starts.
  if (Error err = truncateMySQLTables(*plain.value)) return Fail("truncate", err);
  int64_t a0 = timeutil::NowUnixMilli();
  auto copied = PlainCopy(*source.value, *plain.value);
  if (!copied.ok()) return Fail("plain copy", copied.err);
  double plain_s = (timeutil::NowUnixMilli() - a0) / 1000.0;

  std::printf("migration engine: %lld rows in %.2f s = %.0f rows/s\n", static_cast<long long>(rows), engine_s,
              rows / engine_s);
  std::printf("plain row copy:   %lld rows in %.2f s = %.0f rows/s\n", static_cast<long long>(copied.value), plain_s,
              copied.value / plain_s);
  // Plain time over engine time, so above 1 the engine is faster: 30 s against 6 s prints 5.0x.
  // The times are compared as they are, not per row.
  std::printf("ratio: %.1fx\n", plain_s / engine_s);
  (void)plain.value->Exec("DROP DATABASE IF EXISTS `" + name + "_plain`");
  (void)plain.value->Exec("DROP DATABASE IF EXISTS `" + name + "`");
  return 0;
}
