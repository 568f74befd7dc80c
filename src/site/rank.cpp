#include "site/rank.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "index/rank_score.h"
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

std::map<int64_t, projectEngageTotals> loadProjectEngageTotals(const std::vector<int64_t>& ids) {
  std::map<int64_t, projectEngageTotals> out;
  if (ids.empty()) return out;
  (void)EnsurePageStatsSchema();
  DatabasePtr db = GetDB();
  if (!db) return out;
  for (int64_t id : ids)
    if (id > 0) out[id];
  auto [marks, args] = int64Placeholders(ids);
  if (marks.empty()) return out;
  std::string p = db->Prefix();

  auto votes = db->GetAllPrepared(
      "SELECT project_id, COALESCE(SUM(like_count),0) AS like_count, COALESCE(SUM(useful_count),0) AS useful_count, "
      "COALESCE(SUM(comment_count),0) AS comment_count FROM " + p + "entries WHERE status = 1 AND project_id IN (" +
          marks + ") GROUP BY project_id",
      args);
  if (votes.ok()) {
    for (const auto& row : votes.value) {
      auto it = out.find(ToInt64(row, "project_id"));
      if (it == out.end()) continue;
      it->second.LikeCount = ToInt64(row, "like_count");
      it->second.UsefulCount = ToInt64(row, "useful_count");
      it->second.CommentCount = ToInt64(row, "comment_count");
    }
  }

  auto project_views = db->GetAllPrepared(
      "SELECT p.id AS project_id, COALESCE(s.view_count,0) AS view_count FROM " + p + "projects p LEFT JOIN " + p +
          "page_stats s ON s.page_kind = 'project' AND " + ProjectPagePathJoinSQL("p.slug") + " WHERE p.id IN (" +
          marks + ")",
      args);
  if (project_views.ok()) {
    for (const auto& row : project_views.value) {
      auto it = out.find(ToInt64(row, "project_id"));
      if (it != out.end()) it->second.ViewCount += ToInt64(row, "view_count");
    }
  }

  auto entry_views = db->GetAllPrepared(
      "SELECT e.project_id AS project_id, COALESCE(SUM(s.view_count),0) AS view_count FROM " + p + "page_stats s JOIN " +
          p + "entries e ON " + EntryURLPathJoinSQL("e.url_path") +
          " WHERE s.page_kind = 'entry' AND e.status = 1 AND e.project_id IN (" + marks + ") GROUP BY e.project_id",
      args);
  if (entry_views.ok()) {
    for (const auto& row : entry_views.value) {
      auto it = out.find(ToInt64(row, "project_id"));
      if (it != out.end()) it->second.ViewCount += ToInt64(row, "view_count");
    }
  }
  return out;
}

void attachProjectRankFields(Json& row, const projectEngageTotals& t, double view_w, double like_w, double want_w,
                             double comment_w) {
  if (!row.is_object()) return;
  double raw = ComputeProjectRankScore(t.ViewCount, t.LikeCount, t.UsefulCount, t.CommentCount, view_w, like_w, want_w,
                                       comment_w);
  row["rank_score"] = raw > 0 ? static_cast<int64_t>(std::llround(raw)) : int64_t{0};
  row["rank_score_raw"] = raw;
  row["rank_like_count"] = t.LikeCount;
  row["rank_useful_count"] = t.UsefulCount;
  row["rank_comment_count"] = t.CommentCount;
  row["rank_view_count"] = t.ViewCount;
  row["rank_hint"] = "like " + std::to_string(t.LikeCount) + " / want " + std::to_string(t.UsefulCount) +
                     " / comment " + std::to_string(t.CommentCount) + " / view " + std::to_string(t.ViewCount);
}

void enrichProjectsWithRankScore(Json& rows) {
  if (!rows.is_array() || rows.empty()) return;
  std::vector<int64_t> ids;
  for (const auto& row : rows) ids.push_back(IntOf(row, "id"));
  auto totals = loadProjectEngageTotals(ids);
  RankWeights w = GetRankWeights();
  for (auto& row : rows) {
    auto it = totals.find(IntOf(row, "id"));
    attachProjectRankFields(row, it == totals.end() ? projectEngageTotals{} : it->second, w.view, w.like, w.want,
                            w.comment);
  }
  assignProjectRankPlaces(rows);
  sortPortalProjectsByLatestEntry(rows);
}

void assignProjectRankPlaces(Json& rows) {
  if (!rows.is_array()) return;
  struct scored {
    size_t idx;
    int64_t score;
    int64_t id;
  };
  std::vector<scored> recs;
  for (size_t i = 0; i < rows.size(); ++i) recs.push_back({i, IntOf(rows[i], "rank_score"), IntOf(rows[i], "id")});
  std::stable_sort(recs.begin(), recs.end(), [&](const scored& a, const scored& b) {
    if (a.score != b.score) return a.score > b.score;
    int64_t sa = IntOf(rows[a.idx], "sort_order"), sb = IntOf(rows[b.idx], "sort_order");
    if (sa != sb) return sa < sb;
    return TextOf(rows[a.idx], "slug") < TextOf(rows[b.idx], "slug");
  });
  int place = 0;
  for (const auto& r : recs) rows[r.idx]["rank_place"] = r.id > 0 ? ++place : 0;
}

void sortPortalProjectsByLatestEntry(Json& rows) {
  if (!rows.is_array()) return;
  std::vector<Json> items(rows.begin(), rows.end());
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    int64_t la = IntOf(a, "last_entry_at"), lb = IntOf(b, "last_entry_at");
    if (la != lb) return la > lb;
    int64_t ra = IntOf(a, "rank_score"), rb = IntOf(b, "rank_score");
    if (ra != rb) return ra > rb;
    int64_t sa = IntOf(a, "sort_order"), sb = IntOf(b, "sort_order");
    if (sa != sb) return sa < sb;
    return TextOf(a, "slug") < TextOf(b, "slug");
  });
  rows = Json::array();
  for (auto& item : items) rows.push_back(std::move(item));
}

std::tuple<int64_t, projectEngageTotals, std::string> loadSingleProjectRank(int64_t project_id) {
  if (project_id <= 0) return {0, projectEngageTotals{}, ""};
  auto totals = loadProjectEngageTotals({project_id});
  projectEngageTotals t = totals.count(project_id) ? totals[project_id] : projectEngageTotals{};
  RankWeights w = GetRankWeights();
  Json scratch = Json::object();
  attachProjectRankFields(scratch, t, w.view, w.like, w.want, w.comment);
  return {scratch["rank_score"].get<int64_t>(), t, scratch["rank_hint"].get<std::string>()};
}

}  // namespace lm
