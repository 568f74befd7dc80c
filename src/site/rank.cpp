#include "site/rank.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/coalesced_task.h"
#include "core/timeutil.h"
#include "index/indexer.h"
#include "index/rank_score.h"
#include "render/unavailable.h"
#include "site/page_cache.h"
#include "site/page_views.h"

namespace lm {

namespace {

int64_t IntOf(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? 0 : json::AsInt(*it);
}

std::string TextOf(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? "" : json::AsString(*it);
}

// "rank_score": the raw score rounded, 0 when not positive.
int64_t RoundedScore(double raw) { return raw > 0 ? static_cast<int64_t>(std::llround(raw)) : int64_t{0}; }

}  // namespace

std::pair<std::string, Args> int64Placeholders(const std::vector<int64_t>& ids) {
  std::string text;
  Args args;
  std::vector<int64_t> taken;
  for (int64_t id : ids) {
    if (id <= 0 || std::find(taken.begin(), taken.end(), id) != taken.end()) continue;
    taken.push_back(id);
    text += text.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  return {text, args};
}

namespace {

using TotalsMap = std::map<int64_t, projectEngageTotals>;

// The three grouped reads, one statement; an empty id list means every
// project. *ok tells whether it was read.
TotalsMap QueryTotals(const DatabasePtr& db, const std::vector<int64_t>& ids, bool* ok) {
  *ok = true;
  TotalsMap out;
  for (int64_t id : ids)
    if (id > 0) out[id];
  auto [marks, args] = int64Placeholders(ids);
  if (!ids.empty() && marks.empty()) return out;
  std::string p = db->Prefix();
  auto in = [&, &marks = marks](const char* column) {
    return marks.empty() ? std::string() : std::string(" AND ") + column + " IN (" + marks + ")";
  };
  auto update_sum = [](const std::string& what, const char* as) {
    return ", COALESCE(SUM(CASE WHEN entry_type = 'update' THEN " + what + " ELSE 0 END),0) AS " + as;
  };
  // The votes of active entries, the project pages' views and the active
  // entries' views, told apart by the first column; the views' parts fill
  // the vote columns they lack with zeros.
  const std::string zeros = ", 0, 0, 0, 0, 0, 0";
  const std::string votes =
      "SELECT 'votes' AS part, project_id, COALESCE(SUM(like_count),0) AS like_count, "
      "COALESCE(SUM(useful_count),0) AS useful_count, COALESCE(SUM(comment_count),0) AS comment_count" +
      update_sum("1", "update_count") + update_sum("like_count", "update_like_count") +
      update_sum("useful_count", "update_useful_count") + update_sum("comment_count", "update_comment_count") +
      " FROM " + p + "entries WHERE status = 1" + in("project_id") + " GROUP BY project_id";
  const std::string project_views = "SELECT 'views', p.id, COALESCE(s.view_count,0)" + zeros + " FROM " + p +
                                    "projects p LEFT JOIN " + p + "page_stats s ON s.page_kind = 'project' AND " +
                                    ProjectPagePathJoinSQL("p.slug") + " WHERE 1 = 1" + in("p.id");
  const std::string entry_views =
      "SELECT 'views', project_id, COALESCE(SUM(views),0)" + zeros + " FROM (" +
      EntryURLPathJoinSQL(p, "e.project_id AS project_id, s.view_count AS views", "",
                          "s.page_kind = 'entry' AND e.status = 1" + in("e.project_id")) +
      ") v GROUP BY project_id";
  Args all = args;
  all.insert(all.end(), args.begin(), args.end());
  for (const Value& v : EntryURLPathJoinArgs(args)) all.push_back(v);
  auto rows = db->GetTablePrepared(votes + " UNION ALL " + project_views + " UNION ALL " + entry_views, all);
  if (!rows.ok()) {
    LogDatabaseFailure("project engagement totals", "", rows.err);
    *ok = false;
    return out;
  }
  for (const auto& row : rows.value.rows) {
    if (row.size() < 9) continue;
    const int64_t id = ToInt64(row[1]);
    auto it = ids.empty() ? out.try_emplace(id).first : out.find(id);
    if (it == out.end()) continue;
    projectEngageTotals& t = it->second;
    if (ToString(row[0]) == "views") {
      t.ViewCount += ToInt64(row[2]);
      continue;
    }
    t.LikeCount = ToInt64(row[2]);
    t.UsefulCount = ToInt64(row[3]);
    t.CommentCount = ToInt64(row[4]);
    t.UpdateCount = ToInt64(row[5]);
    t.UpdateLikeCount = ToInt64(row[6]);
    t.UpdateUsefulCount = ToInt64(row[7]);
    t.UpdateCommentCount = ToInt64(row[8]);
  }
  return out;
}

// The totals of `ids` from `from` into *out; ids it lacks get zeros.
void PickTotals(const TotalsMap& from, const std::vector<int64_t>& ids, TotalsMap* out) {
  for (int64_t id : ids) {
    if (id <= 0) continue;
    auto it = from.find(id);
    (*out)[id] = it == from.end() ? projectEngageTotals{} : it->second;
  }
}

// Every project's totals, kept for the portal (their grouped queries read
// every entry and view row, the bulk of a portal render). The kept map is
// valid for one handle while no change has begun since it was read:
// ProjectEngageChange marks views, reactions and comments from before
// their transaction until after their commit, IndexChangeGeneration moves
// around index passes, invalidateProjectEngageTotals covers everything
// else, and kMaxAgeSeconds bounds what a writer that calls none of them
// leaves behind. A read that overlapped a change is used but not kept.
class TotalsCache {
 public:
  static constexpr int64_t kMaxAgeSeconds = 300;

  struct Stamp {
    uint64_t gen = 0;
    uint64_t index_gen = 0;
    bool quiet = false;  // no change was in flight
  };

  // The kept totals of `ids` (zeros for ids not kept) into *out: from
  // every project's, or else from the few read one by one when all of
  // `ids` are among them.
  bool Find(const DatabasePtr& db, const std::vector<int64_t>& ids, TotalsMap* out, Stamp* stamp) {
    std::lock_guard lock(mu_);
    stamp->gen = gen_;
    stamp->index_gen = IndexChangeGeneration();
    stamp->quiet = in_flight_ == 0;
    const int64_t now = timeutil::NowUnix();
    if (all_.UsableFor(db, stamp->index_gen, now)) {
      PickTotals(all_.totals, ids, out);
      return true;
    }
    if (!some_.UsableFor(db, stamp->index_gen, now)) return false;
    for (int64_t id : ids)
      if (id > 0 && !some_.totals.count(id)) return false;
    PickTotals(some_.totals, ids, out);
    return true;
  }
  // Every project's totals kept for this handle but read before an index
  // pass or longer ago than the bound: the votes, views and comments
  // counted since are in them (changes add to them while they are kept),
  // only what the pass changed is missing. They stand in while a read
  // anew runs off the visitors' path.
  bool FindStandIn(const DatabasePtr& db, const std::vector<int64_t>& ids, TotalsMap* out) {
    std::lock_guard lock(mu_);
    if (!all_.valid || all_.db.lock() != db) return false;
    PickTotals(all_.totals, ids, out);
    return true;
  }
  // Keeps every project's totals.
  void Put(const DatabasePtr& db, const Stamp& stamp, const TotalsMap& totals) {
    std::lock_guard lock(mu_);
    if (!StillCurrent(stamp)) return;
    all_.Start(db, stamp.index_gen, timeutil::NowUnix());
    all_.totals = totals;
  }
  // Keeps a few projects' totals read directly, beside every project's.
  void PutSome(const DatabasePtr& db, const Stamp& stamp, const TotalsMap& totals) {
    std::lock_guard lock(mu_);
    if (!StillCurrent(stamp)) return;
    const int64_t now = timeutil::NowUnix();
    if (!some_.UsableFor(db, stamp.index_gen, now) || some_.totals.size() >= kMaxSome)
      some_.Start(db, stamp.index_gen, now);
    for (const auto& [id, t] : totals) some_.totals[id] = t;
  }
  // The kept sums of the page rows' views.
  bool FindViews(const DatabasePtr& db, pageRowViews* out, Stamp* stamp) {
    std::lock_guard lock(mu_);
    stamp->gen = gen_;
    stamp->index_gen = IndexChangeGeneration();
    stamp->quiet = in_flight_ == 0;
    if (!views_.valid || views_.db.lock() != db || timeutil::NowUnix() - views_.loaded_at >= kMaxAgeSeconds)
      return false;
    *out = views_.sums;
    return true;
  }
  // Keeps them; an index pass changes no page row, so only the changes
  // that count views, votes and comments decide.
  void PutViews(const DatabasePtr& db, const Stamp& stamp, const pageRowViews& sums) {
    std::lock_guard lock(mu_);
    if (!stamp.quiet || gen_ != stamp.gen) return;
    views_ = {true, sums, db, timeutil::NowUnix()};
  }
  void Begin() {
    std::lock_guard lock(mu_);
    ++in_flight_;
    ++gen_;
  }
  // Ends a change: adds `delta` to the kept totals (its views to the sum
  // of `page_kind` too), or drops them when delta is null.
  void End(int64_t project_id, const projectEngageTotals* delta, std::string_view page_kind) {
    std::lock_guard lock(mu_);
    --in_flight_;
    ++gen_;
    if (!delta) {
      all_.Drop();
      some_.Drop();
      views_.valid = false;
    }
    if (delta && views_.valid && delta->ViewCount != 0) {
      if (page_kind == "entry") {
        views_.sums.entry += delta->ViewCount;
      } else if (page_kind == "project") {
        views_.sums.project += delta->ViewCount;
      } else {
        views_.valid = false;
      }
    }
    if (!delta || project_id <= 0) return;
    auto add = [delta](projectEngageTotals& t) {
      t.LikeCount += delta->LikeCount;
      t.UsefulCount += delta->UsefulCount;
      t.CommentCount += delta->CommentCount;
      t.ViewCount += delta->ViewCount;
      t.UpdateCount += delta->UpdateCount;
      t.UpdateLikeCount += delta->UpdateLikeCount;
      t.UpdateUsefulCount += delta->UpdateUsefulCount;
      t.UpdateCommentCount += delta->UpdateCommentCount;
    };
    if (all_.valid) add(all_.totals[project_id]);
    if (auto it = some_.totals.find(project_id); some_.valid && it != some_.totals.end()) add(it->second);
  }
  void Invalidate() {
    std::lock_guard lock(mu_);
    ++gen_;
    all_.Drop();
    some_.Drop();
    views_.valid = false;
  }

  std::mutex load_mu;  // one full read at a time; guards the two below
  uint64_t full_reads = 0;        // full reads tried
  bool last_full_failed = false;  // the last of them failed

 private:
  // Kept totals and what they were read under.
  struct Kept {
    bool valid = false;
    TotalsMap totals;
    std::weak_ptr<Database> db;  // the handle they were read from
    uint64_t index_gen = 0;
    int64_t loaded_at = 0;

    bool UsableFor(const DatabasePtr& d, uint64_t gen, int64_t now) const {
      return valid && db.lock() == d && index_gen == gen && now - loaded_at < kMaxAgeSeconds;
    }
    void Start(const DatabasePtr& d, uint64_t gen, int64_t now) {
      valid = true;
      totals.clear();
      db = d;
      index_gen = gen;
      loaded_at = now;
    }
    void Drop() {
      valid = false;
      totals.clear();
    }
  };
  // No change began or ended, and no index pass ran, since the stamp.
  bool StillCurrent(const Stamp& stamp) const {
    return stamp.quiet && gen_ == stamp.gen && IndexChangeGeneration() == stamp.index_gen;
  }

  static constexpr size_t kMaxSome = 4096;
  std::mutex mu_;  // guards everything below
  uint64_t gen_ = 0;
  int in_flight_ = 0;
  Kept all_;   // every project's (the portal's read)
  Kept some_;  // projects read one by one (a project page's)
  struct {
    bool valid = false;
    pageRowViews sums;
    std::weak_ptr<Database> db;
    int64_t loaded_at = 0;
  } views_;
};

TotalsCache& KeptTotals() {
  static TotalsCache c;
  return c;
}

// A few projects are read directly when nothing is kept, more read every
// project's totals; either is kept unless a change overlapped the read.
// Callers that waited for another full read use what it kept.
constexpr size_t kDirectReadMaxIDs = 4;

// Reads every project's totals anew off the visitors' path, one read at a
// time, while the last ones stand in.
void RefreshTotals();
CoalescedTask& Refresher() {
  static CoalescedTask* t = new CoalescedTask(RefreshTotals);
  return *t;
}

// A failed read gives its error, its value zeros.
Result<TotalsMap> TotalsOf(const DatabasePtr& db, const std::vector<int64_t>& ids) {
  TotalsCache& cache = KeptTotals();
  TotalsMap out;
  TotalsCache::Stamp stamp;
  if (cache.Find(db, ids, &out, &stamp)) return out;
  auto failed = [](TotalsMap partial) {
    Result<TotalsMap> r(Error("project engagement totals unavailable", Error::kUnavailable));
    r.value = std::move(partial);
    return r;
  };
  if (ids.size() <= kDirectReadMaxIDs) {
    bool ok = false;
    TotalsMap read = QueryTotals(db, ids, &ok);
    if (!ok) return failed(std::move(read));
    cache.PutSome(db, stamp, read);
    return read;
  }
  // Kept totals of before an index pass stand in while they are read anew.
  if (cache.FindStandIn(db, ids, &out)) {
    Refresher().Ask();
    return out;
  }
  const uint64_t tried = [&] {
    std::lock_guard load(cache.load_mu);
    return cache.full_reads;
  }();
  std::lock_guard load(cache.load_mu);
  if (cache.Find(db, ids, &out, &stamp)) return out;
  // The read this one waited for failed: the database is not answering,
  // and every request queued behind it reading again would keep it so.
  if (cache.full_reads != tried && cache.last_full_failed) {
    PickTotals({}, ids, &out);
    return failed(std::move(out));
  }
  bool ok = false;
  TotalsMap all = QueryTotals(db, {}, &ok);
  ++cache.full_reads;
  cache.last_full_failed = !ok;
  PickTotals(all, ids, &out);
  if (!ok) return failed(std::move(out));
  cache.Put(db, stamp, all);
  return out;
}

void RefreshTotals() {
  DatabasePtr db = GetDB();
  if (!db) return;
  TotalsCache& cache = KeptTotals();
  bool kept = false;
  {
    std::lock_guard load(cache.load_mu);
    TotalsMap scratch;
    TotalsCache::Stamp stamp;
    if (cache.Find(db, {}, &scratch, &stamp)) return;
    bool ok = false;
    TotalsMap all = QueryTotals(db, {}, &ok);
    ++cache.full_reads;
    cache.last_full_failed = !ok;
    if (ok) cache.Put(db, stamp, all);
    kept = ok && cache.Find(db, {}, &scratch, &stamp);
  }
  // A read that an index pass overlapped is not kept; the next ask waits
  // a little, so that a long pass is not read against back to back.
  if (!kept) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Refresher().Ask();
  }
}

}  // namespace

ProjectEngageChange::ProjectEngageChange() { KeptTotals().Begin(); }

// Kept pages that show these figures follow the generations.
ProjectEngageChange::~ProjectEngageChange() {
  if (done_) return;
  KeptTotals().End(0, nullptr, {});
  BumpEngagementGeneration(0);
}

void ProjectEngageChange::Committed(int64_t project_id, const projectEngageTotals& delta, std::string_view page_kind) {
  if (done_) return;
  done_ = true;
  KeptTotals().End(project_id, &delta, page_kind);
  if (project_id > 0) BumpEngagementGeneration(project_id);
}

void invalidateProjectEngageTotals() {
  KeptTotals().Invalidate();
  BumpEngagementGeneration(0);
}

Result<std::map<int64_t, projectEngageTotals>> readProjectEngageTotals(const std::vector<int64_t>& ids) {
  std::map<int64_t, projectEngageTotals> out;
  if (ids.empty()) return out;
  (void)EnsurePageStatsSchema();
  DatabasePtr db = GetDB();
  if (!db) return out;
  return TotalsOf(db, ids);
}

Result<engagedEntry> readEngagedEntry(Queryer& q, const std::string& prefix, int64_t entry_id) {
  // The totals sum active entries only.
  auto row = q.GetRowPrepared("SELECT project_id, entry_type FROM " + prefix + "entries WHERE id = ? AND status = 1",
                              {entry_id});
  if (!row.ok()) return row.err;
  engagedEntry out;
  if (row.value) {
    out.project_id = ToInt64(*row.value, "project_id");
    out.update = ToString(*row.value, "entry_type") == "update";
  }
  return out;
}

projectEngageTotals voteDelta(const engagedEntry& entry, int64_t likes, int64_t useful, int64_t comments) {
  projectEngageTotals d{.LikeCount = likes, .UsefulCount = useful, .CommentCount = comments};
  if (entry.update) {
    d.UpdateLikeCount = likes;
    d.UpdateUsefulCount = useful;
    d.UpdateCommentCount = comments;
  }
  return d;
}

Result<pageRowViews> readPageRowViews() {
  (void)EnsurePageStatsSchema();
  DatabasePtr db = GetDB();
  if (!db) return Error("database not open", Error::kUnavailable);
  TotalsCache& cache = KeptTotals();
  pageRowViews out;
  TotalsCache::Stamp stamp;
  if (cache.FindViews(db, &out, &stamp)) return out;
  auto rows = db->GetAllPrepared("SELECT page_kind, COALESCE(SUM(view_count), 0) AS views FROM " + db->Prefix() +
                                 "page_stats WHERE page_kind IN ('entry', 'project') GROUP BY page_kind");
  if (!rows.ok()) return rows.err;
  for (const Row& row : rows.value) (ToString(row, "page_kind") == "entry" ? out.entry : out.project) = ToInt64(row, "views");
  cache.PutViews(db, stamp, out);
  return out;
}

std::map<int64_t, projectEngageTotals> loadProjectEngageTotals(const std::vector<int64_t>& ids) {
  return readProjectEngageTotals(ids).value;
}

void attachProjectRankFields(Json& row, const projectEngageTotals& t, double view_w, double like_w, double want_w,
                             double comment_w) {
  if (!row.is_object()) return;
  double raw = ComputeProjectRankScore(t.ViewCount, t.LikeCount, t.UsefulCount, t.CommentCount, view_w, like_w, want_w,
                                       comment_w);
  row["rank_score"] = RoundedScore(raw);
  row["rank_score_raw"] = raw;
  row["rank_like_count"] = t.LikeCount;
  row["rank_useful_count"] = t.UsefulCount;
  row["rank_comment_count"] = t.CommentCount;
  row["rank_view_count"] = t.ViewCount;
  row["rank_hint"] = projectRankHint(t.LikeCount, t.UsefulCount, t.CommentCount, t.ViewCount);
}

int64_t projectRankScore(const projectEngageTotals& t, const RankWeights& w) {
  return RoundedScore(ComputeProjectRankScore(t.ViewCount, t.LikeCount, t.UsefulCount, t.CommentCount, w.view, w.like,
                                              w.want, w.comment));
}

std::string projectRankHint(int64_t likes, int64_t useful, int64_t comments, int64_t views) {
  return "like " + std::to_string(likes) + " / want " + std::to_string(useful) + " / comment " +
         std::to_string(comments) + " / view " + std::to_string(views);
}

void enrichProjectsWithRankScore(Json& rows) {
  if (!rows.is_array() || rows.empty()) return;
  rankProjectRows(rows, loadProjectEngageTotals(projectRowIDs(rows)));
}

std::vector<int64_t> projectRowIDs(const Json& rows) {
  std::vector<int64_t> ids;
  for (const auto& row : rows) ids.push_back(IntOf(row, "id"));
  return ids;
}

void rankProjectRows(Json& rows, const std::map<int64_t, projectEngageTotals>& totals) {
  if (!rows.is_array() || rows.empty()) return;
  RankWeights w = GetRankWeights();
  for (auto& row : rows) {
    auto it = totals.find(IntOf(row, "id"));
    attachProjectRankFields(row, it == totals.end() ? projectEngageTotals{} : it->second, w.view, w.like, w.want,
                            w.comment);
  }
  assignProjectRankPlaces(rows);
  sortPortalProjectsByLatestEntry(rows);
}

ProjectRankKey projectRankKeyOf(const Json& row) {
  return {IntOf(row, "id"), IntOf(row, "last_entry_at"), IntOf(row, "sort_order"), TextOf(row, "slug")};
}

std::vector<int64_t> projectRankPlaces(const std::vector<ProjectRankKey>& keys, const std::vector<int64_t>& scores) {
  std::vector<size_t> idx(keys.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    if (keys[a].sort_order != keys[b].sort_order) return keys[a].sort_order < keys[b].sort_order;
    return keys[a].slug < keys[b].slug;
  });
  std::vector<int64_t> places(keys.size(), 0);
  int64_t place = 0;
  for (size_t i : idx) places[i] = keys[i].id > 0 ? ++place : 0;
  return places;
}

std::vector<size_t> portalProjectOrder(const std::vector<ProjectRankKey>& keys, const std::vector<int64_t>& scores) {
  std::vector<size_t> idx(keys.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    if (keys[a].last_entry_at != keys[b].last_entry_at) return keys[a].last_entry_at > keys[b].last_entry_at;
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    if (keys[a].sort_order != keys[b].sort_order) return keys[a].sort_order < keys[b].sort_order;
    return keys[a].slug < keys[b].slug;
  });
  return idx;
}

namespace {
// The keys and rounded scores of rows ranked already.
void KeysAndScores(const Json& rows, std::vector<ProjectRankKey>* keys, std::vector<int64_t>* scores) {
  keys->reserve(rows.size());
  scores->reserve(rows.size());
  for (const auto& row : rows) {
    keys->push_back(projectRankKeyOf(row));
    scores->push_back(IntOf(row, "rank_score"));
  }
}
}  // namespace

void assignProjectRankPlaces(Json& rows) {
  if (!rows.is_array()) return;
  std::vector<ProjectRankKey> keys;
  std::vector<int64_t> scores;
  KeysAndScores(rows, &keys, &scores);
  std::vector<int64_t> places = projectRankPlaces(keys, scores);
  for (size_t i = 0; i < rows.size(); ++i) rows[i]["rank_place"] = places[i];
}

void sortPortalProjectsByLatestEntry(Json& rows) {
  if (!rows.is_array()) return;
  std::vector<ProjectRankKey> keys;
  std::vector<int64_t> scores;
  KeysAndScores(rows, &keys, &scores);
  Json sorted = Json::array();
  for (size_t i : portalProjectOrder(keys, scores)) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::tuple<int64_t, projectEngageTotals, std::string> loadSingleProjectRank(int64_t project_id) {
  return readSingleProjectRank(project_id).value;
}

Result<std::tuple<int64_t, projectEngageTotals, std::string>> readSingleProjectRank(int64_t project_id) {
  using Rank = std::tuple<int64_t, projectEngageTotals, std::string>;
  if (project_id <= 0) return Rank{0, projectEngageTotals{}, ""};
  auto totals = readProjectEngageTotals({project_id});
  projectEngageTotals t = totals.value.count(project_id) ? totals.value[project_id] : projectEngageTotals{};
  RankWeights w = GetRankWeights();
  Json scratch = Json::object();
  attachProjectRankFields(scratch, t, w.view, w.like, w.want, w.comment);
  Result<Rank> out(Rank{scratch["rank_score"].get<int64_t>(), t, scratch["rank_hint"].get<std::string>()});
  if (!totals.ok()) out.err = totals.err;
  return out;
}

}  // namespace lm
