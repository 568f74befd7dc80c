/*
 * Counts published updates of visible projects per month and shapes the result as JSON for charts
 * and lists. One query supplies the rows, which are grouped by month index and then by slug; each
 * month's group is sorted and written out as a record and into parallel arrays. The output follows
 * the requested range of months, not the rows, so a month without updates still has an entry with
 * count 0. The same holds for the whole range when there is no database or the query fails.
 */
#include "manage/admin_stats_series.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/timeutil.h"
#include "store/db.h"

namespace lm {

std::vector<monthProjAgg> sortedActiveProjectsForMonth(const std::map<std::string, monthProjAgg>& by_slug) {
  std::vector<monthProjAgg> out;
  for (const auto& [slug, agg] : by_slug) out.push_back(agg);
  // Slugs are unique keys of the map, so the last comparison settles every remaining tie and the
  // order is the same on each call.
  std::stable_sort(out.begin(), out.end(), [](const monthProjAgg& a, const monthProjAgg& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.order != b.order) return a.order < b.order;
    return a.slug < b.slug;
  });
  return out;
}

Json loadMonthlyActiveProjectsSeries(int64_t months) {
  if (months < 1) months = 6;
  std::tm now = timeutil::LocalTm(timeutil::NowUnix());
  // Month index counted from year 0, so stepping back crosses years.
  int64_t current = int64_t{now.tm_year + 1900} * 12 + now.tm_mon;
  // In March 2025 current is 2025 * 12 + 2 = 24302; with 6 months first is 24297, which is October
  // 2024, and first_day becomes 20241001.
  int64_t first = current - (months - 1);
  int64_t first_day = (first / 12) * 10000 + (first % 12 + 1) * 100 + 1;

  std::map<int64_t, std::map<std::string, monthProjAgg>> by_month;
  if (DatabasePtr db = GetDB()) {
    std::string p = db->Prefix();
    auto rows = db->GetAllPrepared("SELECT e.entry_date AS entry_date, pr.slug AS slug, pr.alias AS alias, "
                                   "pr.sort_order AS sort_order FROM " +
                                       p + "entries e JOIN " + p +
                                       "projects pr ON pr.id = e.project_id WHERE e.status = 1 AND e.entry_type = ? "
                                       "AND e.entry_date >= ? AND pr.visible = 1",
                                   {"update", first_day});
    if (!rows.err) {
      for (const Row& row : rows.value) {
        int64_t date = ToInt64(row, "entry_date");
        int64_t month = (date / 100) % 100;
        std::string slug = Trim(ToString(row, "slug"));
        // Dates are numbers of the form YYYYMMDD. A month outside 1 to 12 would land under another
        // month's key: 20241300 would count as January 2025.
        if (date < first_day || month < 1 || month > 12 || slug.empty()) continue;
        int64_t key = (date / 10000) * 12 + (month - 1);
        auto& aggs = by_month[key];
        auto it = aggs.find(slug);
        if (it == aggs.end()) {
          std::string alias = Trim(ToString(row, "alias"));
          aggs.emplace(slug, monthProjAgg{slug, alias.empty() ? slug : alias, 1, ToInt64(row, "sort_order")});
        } else {
          it->second.count++;
        }
      }
    }
  }

  Json labels = Json::array(), counts = Json::array(), names = Json::array(), month_list = Json::array();
  // The query has no upper date bound; rows dated after the current month are grouped too, but
  // this loop does not reach them.
  for (int64_t m = first; m <= current; ++m) {
    std::string label = fmt::format("{:04d}-{:02d}", m / 12, m % 12 + 1);
    std::vector<monthProjAgg> sorted;
    if (auto it = by_month.find(m); it != by_month.end()) sorted = sortedActiveProjectsForMonth(it->second);
    Json projects = Json::array(), texts = Json::array();
    for (const monthProjAgg& a : sorted) {
      Json pj = Json::object();
      pj["slug"] = a.slug;
      pj["name"] = a.name;
      pj["count"] = a.count;
      projects.push_back(std::move(pj));
      // A name that differs from the slug only in ASCII case is not repeated: "Blog" with slug
      // "blog" and 3 updates gives "blog 3".
      if (!a.name.empty() && !a.slug.empty() && !EqualFoldASCII(a.name, a.slug))
        texts.push_back(fmt::format("{} {} {}", a.name, a.slug, a.count));
      else
        texts.push_back(fmt::format("{} {}", a.slug.empty() ? a.name : a.slug, a.count));
    }
    labels.push_back(label);
    // This is the number of active projects in the month, not the number of their updates.
    counts.push_back(static_cast<int64_t>(sorted.size()));
    names.push_back(texts);
    Json rec = Json::object();
    rec["month"] = label;
    rec["count"] = static_cast<int64_t>(sorted.size());
    rec["projects"] = projects;
    rec["names"] = texts;
    month_list.push_back(std::move(rec));
  }
  Json out = Json::object();
  out["labels"] = labels;
  out["counts"] = counts;
  out["names"] = names;
  out["months"] = month_list;
  return out;
}

}  // namespace lm
