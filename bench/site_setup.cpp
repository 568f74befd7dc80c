// Prepares an installed working directory for the page benchmarks and
// screenshots: the base schema, a full index of the document root, and
// optional engagement (page views, reactions, approved comments, and for
// the mixed run comments waiting for review and an administrator "bench"
// whose id is printed as "admin: ID").
//   site_setup DIR [--engagement]
// DIR holds config.json and the document root (bench/site_gen.py).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "config/config.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/timeutil.h"
#include "index/indexer.h"
#include "index/trigram_upkeep.h"
#include "store/db.h"
#include "store/schema.h"

using namespace lm;

// Prints what failed and returns 1, for main to pass on as its exit status; wrong usage exits with
// 2.
static int Fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: site_setup DIR [--engagement]\n");
    return 2;
  }
  // The flag counts only as the second argument; any other word there is ignored and the site is
  // set up without engagement.
  bool engagement = argc > 2 && std::string(argv[2]) == "--engagement";
  // The config file and the cache directory below are named relative to the site, so the change of
  // directory comes before both.
  if (lm::path::ChangeDir(argv[1]) != 0) return 1;
  auto cfg = LoadConfig("config.json");
  if (!cfg.ok()) return Fail("load config", cfg.err);
  // RebuildAll and CatchUpEntriesTrigram take no handle, so the database has to be set up here
  // before either is called. CloseDB ends its use.
  auto db = InitDB(*cfg.value);
  if (!db.ok()) return Fail("init db", db.err);
  if (Error err = ApplyInstallSchema(db.value, cfg.value->database.type)) return Fail("schema", err);
  (void)EnsureSchema(db.value);
  int64_t t0 = timeutil::NowUnixMilli();
  auto stats = RebuildAll();
  if (!stats.ok()) return Fail("index", stats.err);
  // Goes to stderr, which leaves stdout with just the "admin:" and "trigram catch-up:" lines for a
  // script to read.
  std::fprintf(stderr, "indexed: %lld added, %lld errors in %lld ms\n", static_cast<long long>(stats.value.Added),
               static_cast<long long>(stats.value.Errors), static_cast<long long>(timeutil::NowUnixMilli() - t0));

  if (engagement) {
    // The fixed seed gives the same sequence of numbers on every run. All draws share it, so
    // adding or moving one changes every value drawn after it.
    std::mt19937 rnd(11);
    auto& d = *db.value;
    std::string p = d.Prefix();
    // All engagement rows are written in one transaction, which spares a commit for each row;
    // nothing is kept until the Commit at the end of the block.
    auto tx = d.Begin();
    if (!tx.ok()) return Fail("begin", tx.err);
    auto& q = *tx.value;
    auto entries = q.GetAllPrepared("SELECT id, url_path FROM " + p + "entries WHERE status = 1");
    auto projects = q.GetAllPrepared("SELECT slug FROM " + p + "projects");
    int64_t now = timeutil::NowUnix();
    for (const auto& e : entries.value) {
      int64_t id = ToInt64(e, "id");
      // Views run from 0 to 399, likes from 0 to 11 and useful votes from 0 to 4.
      int64_t views = rnd() % 400, likes = rnd() % 12, useful = rnd() % 5;
      (void)q.Exec("INSERT INTO " + p + "page_stats (url_path, page_kind, view_count, updated_at) VALUES (?, 'entry', ?, ?)",
                   {"/" + ToString(e, "url_path"), views, now});
      (void)q.Exec("UPDATE " + p + "entries SET like_count = ?, useful_count = ? WHERE id = ?", {likes, useful, id});
      // About one entry in six gets comments, between one and three of them.
      if (rnd() % 6 == 0) {
        int n = 1 + rnd() % 3;
        // Each comment is an hour older than the one before: with n = 3 they date from one, two
        // and three hours ago, by dev_ops_42, Mira and dev_ops_42. The entry's comment_count is
        // then set to n to agree with the rows.
        for (int c = 0; c < n; ++c)
          (void)q.Exec("INSERT INTO " + p + "comments (entry_id, nickname, content, status, ip_hash, created_at, "
                       "updated_at) VALUES (?, ?, ?, 'approved', '0000000000000000', ?, ?)",
                       {id, c % 2 ? "Mira" : "dev_ops_42", "Thanks, the upgrade went smoothly on our cluster.",
                        now - 3600 * (c + 1), now});
        (void)q.Exec("UPDATE " + p + "entries SET comment_count = ? WHERE id = ?", {n, id});
      }
    }
    // An entry may be drawn more than once. The check for an empty list also keeps the modulo from
    // dividing by zero. These comments are pending, so comment_count is left alone and goes on
    // counting approved ones only.
    for (size_t i = 0; i < 400 && !entries.value.empty(); ++i)
      (void)q.Exec("INSERT INTO " + p + "comments (entry_id, nickname, content, status, ip_hash, created_at, "
                   "updated_at) VALUES (?, 'Ola', 'Does this need a restart?', 'pending', '0000000000000000', ?, ?)",
                   {ToInt64(entries.value[rnd() % entries.value.size()], "id"), now, now});
    auto admin = q.InsertPrepared("INSERT INTO " + p + "admins (username, password_hash, display_name, status, "
                                  "created_at, updated_at) VALUES ('bench', '-', '', 1, ?, ?)",
                                  {now, now});
    // The new id is needed for the role row and the printed line, so a failure here ends the run,
    // unlike the inserts above whose results are dropped.
    if (!admin.ok()) return Fail("admin", admin.err);
    (void)q.Exec("INSERT INTO " + p + "admin_roles (admin_id, role_id, created_at) SELECT ?, id, ? FROM " + p +
                     "roles WHERE code = 'super_admin'",
                 {admin.value, now});
    std::printf("admin: %lld\n", static_cast<long long>(admin.value));
    // Projects get from 0 to 2999 views, in the same table as the entries but with their own
    // page_kind.
    for (const auto& pr : projects.value)
      (void)q.Exec("INSERT INTO " + p + "page_stats (url_path, page_kind, view_count, updated_at) VALUES (?, 'project', ?, ?)",
                   {"/" + ToString(pr, "slug"), static_cast<int64_t>(rnd() % 3000), now});
    if (Error err = q.Commit()) return Fail("commit", err);
  }
  // The search's trigram table caught up here rather than by the server
  // while it is measured.
  auto caught_at = std::chrono::steady_clock::now();
  // Runs with or without engagement, and after its transaction has been committed.
  auto caught = CatchUpEntriesTrigram();
  if (!caught.ok()) return Fail("trigram catch-up", caught.err);
  std::printf("trigram catch-up: %lld entries in %.1f s\n", static_cast<long long>(caught.value),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - caught_at).count());
  (void)fs::MkdirAll("cache");
  (void)fs::WriteFile("cache/install.lock", "installed by site_setup\n");
  CloseDB();
  return 0;
}
