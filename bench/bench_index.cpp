// Times the indexer and entry search on a prepared working directory
// (config.json, install/, docbase_en/ and the query lists of gen_docs.py).
//
//   bench_index index  WORKDIR   one whole-site run; prints its time, counts
//                                and the process's peak memory, then the
//                                time the trigram table takes to catch up
//   bench_index index-notri WORKDIR
//                                the same run without the trigram or word
//                                tables and their triggers
//   bench_index search WORKDIR   search latency per query class
//   bench_index search-scan WORKDIR
//                                the same with the trigram table dropped
//                                (the next start builds it again)
//   bench_index search-waiting WORKDIR
//                                the LIKE classes while every entry waits
//                                to be tokenised (as right after a cold run)
//   bench_index search WORKDIR N at most N queries a class, each once
//   BENCH_ALL=1 bench_index search ...   also prints each query's time to
//                                stderr ("Q", class, term, page, ms, total)
//   BENCH_RESULTS=FILE bench_index search ...   writes each query's answer
//                                there (class, term, page, total, capped,
//                                cut, the url_paths of the page)
//   bench_index compare FILE FILE   per class, how many answers of the two
//                                runs are equal (total and page), have the
//                                same page and a capped total in the
//                                second, or differ (with examples)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/i18n.h"
#include "core/path.h"
#include "index/indexer.h"
#include "index/search.h"
#include "index/trigram_upkeep.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

using Clock = std::chrono::steady_clock;

long PeakRSSMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

int Open(const std::string& dir) {
  if (lm::path::ChangeDir(dir) != 0) {
    std::perror("chdir");
    return 1;
  }
  auto cfg = lm::LoadConfig("config.json");
  if (!cfg.ok()) {
    std::fprintf(stderr, "load config: %s\n", cfg.err.message().c_str());
    return 1;
  }
  lm::InitI18n("./language", "en");
  auto db = lm::InitDB(*cfg.value);
  if (!db.ok()) {
    std::fprintf(stderr, "init db: %s\n", db.err.message().c_str());
    return 1;
  }
  if (lm::Error err = lm::ApplyInstallSchema(db.value, cfg.value->database.ActiveDatabaseType())) {
    std::fprintf(stderr, "schema: %s\n", err.message().c_str());
    return 1;
  }
  lm::EnsureSchema(db.value);
  return 0;
}

std::vector<std::string> Lines(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Without its tables (SQLite's or MariaDB's) the LIKE search scans and
// entry writes note nothing (the next start builds them again).
void DropTrigramTable() {
  lm::DatabasePtr db = lm::GetDB();
  const std::string t = db->Prefix() + "entries_tri";
  for (const char* trig : {"_pi", "_pd", "_pu"}) (void)db->Exec("DROP TRIGGER IF EXISTS " + t + trig);
  (void)db->Exec("DROP TABLE IF EXISTS " + db->Prefix() + "entries_words_v");
  (void)db->Exec("DROP TABLE IF EXISTS " + db->Prefix() + "entries_words");
  (void)db->Exec("DROP TABLE IF EXISTS " + db->Prefix() + "entries_word_blocks");
  (void)db->Exec("DROP TABLE IF EXISTS " + t);
  (void)db->Exec("DROP TABLE IF EXISTS " + t + "_pending");
  (void)db->Exec("DROP TABLE IF EXISTS " + t + "_mark");
}

size_t g_max_queries = 0;  // 0: every query of a class, as many rounds as asked

// Whether the search ran out of time; a program of before the flag (BASE)
// answered those with no rows and a capped total.
template <typename R>
auto CutOf(const R& r, int) -> decltype(r.cut) {
  return r.cut;
}
template <typename R>
bool CutOf(const R& r, long) {
  return r.total_capped && r.rows.empty();
}

// One answer a line: class, term, page, total, capped, cut, url_paths.
void Record(const char* name, const std::string& q, int page, const lm::SearchResults& res) {
  static const char* file = std::getenv("BENCH_RESULTS");
  if (!file || !*file) return;
  static std::ofstream out(file, std::ios::app);
  out << name << '\t' << q << '\t' << page << '\t' << (res.err ? -1 : res.total) << '\t' << res.total_capped << '\t'
      << CutOf(res, 0) << '\t';
  for (const lm::Row& r : res.rows) out << lm::ToString(r, "url_path") << ' ';
  out << '\n';
}

void Latency(const char* name, std::vector<std::string> queries, int rounds, int page = 1) {
  if (g_max_queries > 0) {
    if (queries.size() > g_max_queries) queries.resize(g_max_queries);
    rounds = 1;
  }
  std::vector<double> ms;
  std::vector<std::pair<double, std::string>> slowest;
  int64_t hits = 0, failed = 0, cut = 0, emptied = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& q : queries) {
      auto t0 = Clock::now();
      lm::SearchResults res = lm::SearchEntries(q, page, 20, "");
      double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ms.push_back(t);
      slowest.emplace_back(t, q + " (" + (res.err ? "failed" : std::to_string(res.total) + " found") + ")");
      hits += res.total;
      if (std::getenv("BENCH_ALL"))
        std::fprintf(stderr, "Q\t%s\t%s\t%d\t%.2f\t%lld\n", name, q.c_str(), page, t, static_cast<long long>(res.total));
      if (res.err) ++failed;
      // Out of time: cut short, or with nothing to show at all.
      if (CutOf(res, 0)) ++cut;
      if (CutOf(res, 0) && res.rows.empty()) ++emptied;
      if (r == 0) Record(name, q, page, res);
    }
  }
  if (ms.empty()) return;
  std::sort(slowest.rbegin(), slowest.rend());
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * (ms.size() - 1) + 0.5))]; };
  std::printf("%-24s queries %5zu  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  mean total %lld  failed %lld  cut %lld"
              " (empty %lld)\n",
              name, ms.size(), pct(0.50), pct(0.99), ms.back(),
              static_cast<long long>(hits / static_cast<int64_t>(ms.size())), static_cast<long long>(failed),
              static_cast<long long>(cut), static_cast<long long>(emptied));
  std::printf("    slowest:");
  for (size_t i = 0; i < std::min<size_t>(3, slowest.size()); ++i)
    std::printf("  %.1f ms %s", slowest[i].first, slowest[i].second.c_str());
  std::printf("\n");
}

// Per class, the answers of run b that equal run a's (total, capped and
// the page's url_paths), those with the same page and a capped total, and
// a few that differ.
int Compare(const std::string& a, const std::string& b) {
  struct Answer {
    std::string total, capped, paths;
  };
  auto read = [](const std::string& file) {
    std::map<std::pair<std::string, std::string>, Answer> out;  // (class, term page) -> answer
    std::vector<std::string> order;
    for (const std::string& line : Lines(file)) {
      std::vector<std::string> f;
      std::stringstream in(line);
      for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
      if (f.size() < 7) f.resize(7);
      out[{f[0], f[1] + " (page " + f[2] + ")"}] = {f[3], f[4], f[6]};
    }
    return out;
  };
  const auto ra = read(a), rb = read(b);
  struct Tally {
    int equal = 0, capped = 0, differ = 0;
  };
  std::map<std::string, Tally> tally;
  std::map<std::string, std::vector<std::string>> examples;
  for (const auto& [key, x] : ra) {
    auto it = rb.find(key);
    if (it == rb.end()) continue;
    const Answer& y = it->second;
    const bool equal = x.total == y.total && x.capped == y.capped && x.paths == y.paths;
    // The same page, and a total b stopped counting at (capped, not above a's).
    const bool capped = !equal && x.paths == y.paths && y.capped == "1" &&
                        std::atoll(y.total.c_str()) <= std::atoll(x.total.c_str());
    auto& t = tally[key.first];
    ++(equal ? t.equal : capped ? t.capped : t.differ);
    if (!equal && !capped && examples[key.first].size() < 3)
      examples[key.first].push_back(key.second + ": " + x.total + (x.capped == "1" ? "+" : "") + " vs " + y.total +
                                    (y.capped == "1" ? "+" : "") + (x.paths == y.paths ? ", same page" : ", other page"));
  }
  for (const auto& [cls, t] : tally) {
    std::printf("%-24s equal %4d  same page, capped total %4d  differ %4d\n", cls.c_str(), t.equal, t.capped, t.differ);
    for (const std::string& e : examples[cls]) std::printf("    %s\n", e.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "compare") return Compare(argv[2], argv[3]);
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: bench_index index|index-notri|search|search-scan|search-waiting WORKDIR [max-queries-per-class]\n"
                 "       bench_index compare RESULTS RESULTS\n");
    return 2;
  }
  if (argc == 4) g_max_queries = static_cast<size_t>(std::max(0, std::atoi(argv[3])));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // one line per query class as it ends
  const std::string mode = argv[1];
  if (int rc = Open(argv[2])) return rc;
  if (mode == "index" || mode == "index-notri") {
    if (mode == "index-notri") DropTrigramTable();
    auto t0 = Clock::now();
    auto run = lm::RebuildAll();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!run.ok()) {
      std::fprintf(stderr, "reindex: %s\n", run.err.message().c_str());
      return 1;
    }
    std::printf("%.2f s  added %lld updated %lld deleted %lld skipped %lld errors %lld  peak %ld MiB\n", s,
                static_cast<long long>(run.value.Added), static_cast<long long>(run.value.Updated),
                static_cast<long long>(run.value.Deleted), static_cast<long long>(run.value.Skipped),
                static_cast<long long>(run.value.Errors), PeakRSSMiB());
    if (mode == "index") {
      t0 = Clock::now();
      auto caught = lm::CatchUpEntriesTrigram();
      s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!caught.ok()) {
        std::fprintf(stderr, "trigram catch-up: %s\n", caught.err.message().c_str());
        return 1;
      }
      std::printf("    trigram catch-up %.2f s, %lld entries\n", s, static_cast<long long>(caught.value));
    }
  } else if (mode == "search-waiting") {
    // As right after a cold run: every entry counts as waiting (the mark at
    // 0; the rows already tokenised stay), then the mark is put back.
    if (!lm::CatchUpEntriesTrigram().ok()) return 1;
    lm::DatabasePtr db = lm::GetDB();
    const std::string mark = db->Prefix() + "entries_tri_mark";
    auto w = db->GetOnePrepared("SELECT w FROM " + mark);
    if (!w.ok() || !w.value || db->Exec("UPDATE " + mark + " SET w = 0")) return 1;
    Latency("misses (fallback)", Lines("misses.txt"), 1);
    Latency("project-name terms", Lines("projects.txt"), 1);
    if (db->Exec("UPDATE " + mark + " SET w = ?", {*w.value})) return 1;
  } else if (mode == "search" || mode == "search-scan") {
    // search-scan: without the trigram table, every LIKE search scans the
    // entries (the search falls back to that when the table is missing).
    if (mode == "search-scan") DropTrigramTable();
    if (mode == "search" && !lm::CatchUpEntriesTrigram().ok()) return 1;
    Latency("full-text hits", Lines("hits.txt"), 5);
    Latency("misses (fallback)", Lines("misses.txt"), 1);
    Latency("project-name terms", Lines("projects.txt"), 1);
    // Inner parts of single hit words: no full-text token, so the LIKE
    // search answers, with many entries to check.
    std::vector<std::string> parts;
    for (const std::string& w : Lines("hits.txt"))
      if (w.find(' ') == std::string::npos && w.size() >= 6) parts.push_back(w.substr(1, w.size() - 2));
    if (parts.size() > 30) parts.resize(30);
    Latency("word parts (fallback)", parts, 1);
    Latency("word parts, page 50", parts, 1, 50);
    Latency("full-text hits, page 50", Lines("hits.txt"), 1, 50);
    // One and two characters: no trigram, so the LIKE search walks the
    // entries; common pairs stop early, rare ones ("qx") read every entry.
    std::vector<std::string> shorts = {"a", "e", "7", "é", "qx", "zx", "jq"};
    for (const std::string& w : Lines("hits.txt")) {
      if (shorts.size() >= 30) break;
      if (w.size() >= 4) shorts.push_back(w.substr(1, 2));
    }
    Latency("1-2 characters", shorts, 1);
    // Terms no word table holds as a word: punctuation and symbols, quoted
    // phrases, CJK words, several words.
    Latency("punctuation", Lines("punct.txt"), 1);
    Latency("phrases", Lines("phrases.txt"), 1);
    Latency("CJK pairs", Lines("cjk.txt"), 1);
    Latency("several words", Lines("words.txt"), 1);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  lm::CloseDB();
  return 0;
}
