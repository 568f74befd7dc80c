// The real server killed (SIGKILL) while administrators save settings,
// files and uploads, purge a project and reindex, ten times over: after
// every restart the site is up, no temporary file of a write is left or
// shown, no job or project row still says "running", no settings file is
// left of a purged project, and each file holds a save that was answered
// or was in flight when the process died.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "manage/content_support.h"

namespace lm::test {
namespace {

constexpr int kRounds = 10;

// "<name>.tmp-<pid>-<n>": the temporary file of a write in progress.
bool IsTempName(const std::string& name) {
  static const std::regex kTemp(R"(.+\.tmp-[0-9]+-[0-9]+)");
  return std::regex_match(name, kTemp);
}

// Every temporary file of a write below dir (links not followed).
void FindTempFiles(const std::string& dir, std::vector<std::string>* out) {
  auto listing = fs::ListDir(dir);
  for (const fs::DirEntry& e : listing.value) {
    std::string p = path::Join(dir, e.name);
    if (e.is_symlink) continue;
    if (e.is_dir) {
      FindTempFiles(p, out);
    } else if (IsTempName(e.name)) {
      out->push_back(p);
    }
  }
}

// What one writer sent last and what was answered 200 last.
class Saves {
 public:
  void Sending(std::string v) {
    std::lock_guard lock(mu_);
    in_flight_ = std::move(v);
  }
  void Answered(int status) {
    std::lock_guard lock(mu_);
    if (status == 200) answered_ = in_flight_;
    if (status != 0) in_flight_.clear();  // a refusal changed nothing
  }
  // The value on disk is one of these ("" also when nothing was ever saved).
  bool Holds(const std::string& on_disk) const {
    std::lock_guard lock(mu_);
    return on_disk == answered_ || (!in_flight_.empty() && on_disk == in_flight_);
  }
  bool AnyAnswered() const {
    std::lock_guard lock(mu_);
    return !answered_.empty();
  }
  std::string Describe() const {
    std::lock_guard lock(mu_);
    return "answered \"" + answered_ + "\", in flight \"" + in_flight_ + "\"";
  }

 private:
  mutable std::mutex mu_;
  std::string answered_, in_flight_;
};

class CrashRounds : public testing::Test {
 protected:
  void SetUp() override {
    site = SignInSite();
    ASSERT_TRUE(site->ready());
    // Enough documents that a whole-site reindex is still running when
    // the process is killed.
    for (int p = 0; p < 3; ++p)
      for (int i = 0; i < 300; ++i)
        site->dir().Write("docbase_en/p" + std::to_string(p) + "/2026-01-01-e" + std::to_string(i) + ".md",
                          "# Entry " + std::to_string(i) + "\n\n" + std::string(2000, 'x') + "\n");
    site->dir().Write("docbase_en/alpha/project.md", "# Alpha\n");
    site->CreateProject("alpha");
    ASSERT_TRUE(site->Start()) << site->proc()->Stderr();
    root = SignedIn(site->port(), "admin", InstalledSite::kAdminPassword);
  }

  std::unique_ptr<InstalledSite> site;
  CookieJar root;
  Saves nav, notes, name;
};

TEST_F(CrashRounds, KilledWhileSavingLeavesNothingHalfWritten) {
  const int port = site->port();
  const DatabasePtr& db = site->db();
  int rounds_with_running_jobs = 0, rounds_purged = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A missing project with its settings file, purged during the round.
    const std::string gone = "gone" + std::to_string(round);
    int64_t gone_id = site->CreateProject(gone);
    ASSERT_FALSE(db->Exec("UPDATE lm_projects SET index_status = 'missing', visible = 0 WHERE id = ?", {gone_id}));
    site->dir().Write("cache/projects/" + gone + ".json", R"({"alias":"Gone"})");

    std::atomic<bool> down{false};
    auto until_down = [&](auto step) {
      for (int n = 0; !down.load(); ++n) {
        if (step(n) == 0) down = true;  // the connection failed: the process is gone
      }
    };
    const std::string tag = "r" + std::to_string(round) + "n";
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
      until_down([&](int n) {
        std::string label = tag + std::to_string(n);
        nav.Sending(label);
        Json body = {{"action", "save_nav"},
                     {"items", Json::array({{{"stem", "terms"}, {"enabled", true}, {"label", label}, {"sort", 1}}})}};
        int status = Call(port, root, "POST", "/api/admin/site-pages", body.dump()).status;
        nav.Answered(status);
        return status;
      });
    });
    writers.emplace_back([&] {
      until_down([&](int n) {
        std::string text = tag + std::to_string(n);
        notes.Sending(text);
        Json body = {{"project", "alpha"}, {"path", "notes.md"}, {"content", text}, {"overwrite", true}};
        int status = Call(port, root, "POST", "/api/admin/docbase/file", body.dump()).status;
        notes.Answered(status);
        if (status == 0) return 0;
        return PostMultipart(port, root, "/api/admin/docbase/file",
                             {{"project", "alpha"},
                              {"path", "img/pic.png"},
                              {"overwrite", "1"},
                              {"file", TinyPNG(static_cast<size_t>(n) * 997), "pic.png", "image/png"}})
            .status;
      });
    });
    writers.emplace_back([&] {
      until_down([&](int n) {
        std::string site_name = "Site " + tag + std::to_string(n);
        name.Sending(site_name);
        int status = Call(port, root, "POST", "/api/admin/settings", Json{{"app", {{"name", site_name}}}}.dump()).status;
        name.Answered(status);
        return status;
      });
    });
    writers.emplace_back([&] {
      until_down([&](int n) {
        if (n == 3) return Call(port, root, "DELETE", "/api/admin/projects?slug=" + gone).status;
        int status = Call(port, root, "POST", "/api/admin/reindex", Json{{"all", true}}.dump()).status;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return status;
      });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(120 + 41 * round));
    const pid_t dead = site->proc()->pid();
    site->Stop();  // SIGKILL
    down = true;
    for (auto& t : writers) t.join();

    auto left_running = db->GetOnePrepared("SELECT COUNT(*) FROM lm_index_jobs WHERE status = 'running'");
    ASSERT_TRUE(left_running.ok() && left_running.value);
    if (ToInt64(*left_running.value) > 0) ++rounds_with_running_jobs;
    // What a write of the killed process leaves when it dies between its
    // temporary file and the rename, wherever the program writes.
    const std::string left = ".tmp-" + std::to_string(dead) + "-" + std::to_string(round);
    site->dir().Write("cache/site_settings.json" + left, "{\"app\":");
    site->dir().Write("cache/projects/alpha.json" + left, "{");
    site->dir().Write("docbase_en/alpha/notes.md" + left, "half");
    site->dir().Write("docbase_en/alpha/img/pic.png" + left, "half");
    site->dir().Write("config.json" + left, "{");

    ASSERT_TRUE(site->Start()) << site->proc()->Stderr();

    std::vector<std::string> temps;
    FindTempFiles(site->path(), &temps);
    EXPECT_TRUE(temps.empty()) << testing::PrintToString(temps);

    auto running = db->GetOnePrepared(
        "SELECT (SELECT COUNT(*) FROM lm_index_jobs WHERE status = 'running') + "
        "(SELECT COUNT(*) FROM lm_projects WHERE index_status = 'running')");
    ASSERT_TRUE(running.ok() && running.value);
    EXPECT_EQ(ToInt64(*running.value), 0);

    auto row = db->GetOnePrepared("SELECT COUNT(*) FROM lm_projects WHERE slug = ?", {gone});
    ASSERT_TRUE(row.ok() && row.value);
    if (ToInt64(*row.value) == 0) {
      ++rounds_purged;
      EXPECT_FALSE(fs::Exists(site->dir().Sub("cache/projects/" + gone + ".json")));
    }

    auto nav_file = json::Parse(site->dir().Read("cache/site_pages_nav.json"));
    std::string label;
    if (nav_file.ok()) {
      for (const Json& item : nav_file.value["items"]) {
        if (item["stem"] == "terms") label = item["label"].get<std::string>();
      }
    }
    EXPECT_TRUE(nav_file.ok() || !fs::Exists(site->dir().Sub("cache/site_pages_nav.json")));
    EXPECT_TRUE(nav.Holds(label)) << label << "; " << nav.Describe();
    EXPECT_TRUE(notes.Holds(site->dir().Read("docbase_en/alpha/notes.md"))) << notes.Describe();
    auto settings = json::Parse(site->dir().Read("cache/site_settings.json"));
    ASSERT_TRUE(settings.ok());
    std::string saved_name = settings.value["app"]["name"].get<std::string>();
    EXPECT_TRUE(saved_name == "Lumeret" || name.Holds(saved_name)) << saved_name << "; " << name.Describe();
  }

  // The reindex loop was killed while a job ran in some rounds: those
  // jobs say the server stopped, in the job list too.
  EXPECT_GT(rounds_with_running_jobs, 0);
  auto stopped = db->GetAllPrepared("SELECT id FROM lm_index_jobs WHERE status = 'error' AND message LIKE 'interrupted:%'");
  ASSERT_TRUE(stopped.ok());
  EXPECT_GE(static_cast<int>(stopped.value.size()), rounds_with_running_jobs);
  std::set<int64_t> stopped_ids;
  for (const Row& row : stopped.value) stopped_ids.insert(ToInt64(row, "id"));
  for (const Json& job : BodyJSON(Call(port, root, "GET", "/api/admin/reindex/jobs"))["data"]) {
    if (stopped_ids.count(job["id"].get<int64_t>())) {
      EXPECT_EQ(job["message"], "Interrupted: the server stopped before this job finished.") << job.dump();
    }
  }
  EXPECT_GT(rounds_purged, 0);
  EXPECT_TRUE(nav.AnyAnswered() && notes.AnyAnswered() && name.AnyAnswered());

  // A write in progress (its process alive: this one) is left alone at
  // start, and still never listed or read as a file of the project.
  std::string live = "notes.md.tmp-" + std::to_string(::getpid()) + "-1";
  site->dir().Write("docbase_en/alpha/" + live, "half");
  site->Stop();
  ASSERT_TRUE(site->Start()) << site->proc()->Stderr();
  EXPECT_TRUE(fs::Exists(site->dir().Sub("docbase_en/alpha/" + live)));
  Json tree = BodyJSON(Call(port, root, "GET", "/api/admin/docbase/tree?project=alpha"));
  ASSERT_EQ(tree["message"], "ok");
  for (const Json& e : tree["data"]["entries"]) EXPECT_FALSE(IsTempName(e["name"].get<std::string>())) << e.dump();
  EXPECT_EQ(Call(port, root, "GET", "/api/admin/docbase/file?project=alpha&path=" + live).status, 404);
  EXPECT_EQ(Get(port, "/alpha/" + live).status, 404);
}

}  // namespace
}  // namespace lm::test
