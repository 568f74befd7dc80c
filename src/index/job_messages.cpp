/*
 * Turns the counts and message of an indexing job into text in the reader's language.
 * FormatIndexJobMessage does the main work: it tries the stored message as a JSON stats object,
 * then as one of several stats sentences, and combines what it finds with the row's own counts.
 * Finished or failed rows end as a result summary, others as a progress line.
 * EnrichIndexJobsForDisplay applies this to a list of rows and overwrites message in place, so a
 * second run over the same rows would read the rebuilt text, not the stored one.
 */
#include "index/job_messages.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <map>

#include "config/i18n.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "index/entry_dates.h"

namespace lm {

namespace {

// Replaces each {name} of `vars` in one left-to-right pass.
std::string FillPlaceholders(std::string_view text, const std::map<std::string, std::string>& vars) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    // A brace with no closing partner, or around a name not in vars, is copied as one character
    // and the scan resumes right behind it. With added = 5, "{x{added}" therefore becomes "{x5".
    if (text[i] == '{') {
      size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        auto it = vars.find(std::string(text.substr(i + 1, close - i - 1)));
        if (it != vars.end()) {
          // The value goes straight to the output and is not scanned again, so braces inside a
          // value stay as they are.
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string ErrorWrapped(std::string_view lang, const std::string& summary) {
  return ReplaceAll(TLang(lang, "admin.reindex_result_error"), "{summary}", summary);
}

std::string Lower(std::string_view s) { return ToLowerASCII(utf8::TrimSpace(s)); }

// Digits that ParseInt64 gives no value for count as 0.
int64_t ToNum(const std::string& digits) { return ParseInt64(digits).value_or(0); }

}  // namespace

std::string FormatIndexResultSummary(std::string_view lang, int64_t added, int64_t updated, int64_t deleted,
                                     int64_t skipped, int64_t errors) {
  return FillPlaceholders(TLang(lang, "admin.reindex_result_summary"),
                          {{"added", std::to_string(added)},
                           {"updated", std::to_string(updated)},
                           {"deleted", std::to_string(deleted)},
                           {"skipped", std::to_string(skipped)},
                           {"errors", std::to_string(errors)}});
}

std::string BuildIndexJobMessage(int64_t added, int64_t updated, int64_t deleted, int64_t skipped, int64_t errors) {
  const std::string lang = GetI18n().DefaultLang();
  std::string summary = FormatIndexResultSummary(lang, added, updated, deleted, skipped, errors);
  return errors > 0 ? ErrorWrapped(lang, summary) : summary;
}

// Known statuses are matched trimmed and in lower case, so " Done " finds "status.done". An
// unknown status is shown exactly as it was passed in, and an empty one as a dash.
std::string FormatIndexJobStatusLabel(std::string_view lang, std::string_view status) {
  std::string s = Lower(status);
  for (const char* known : {"done", "idle", "error", "pending", "running", "scanning", "finalizing"})
    if (s == known) return TLang(lang, "status." + s);
  if (!status.empty()) return std::string(status);
  return "—";
}

std::string FormatProjectIndexStatusLabel(std::string_view lang, std::string_view status) {
  std::string s = Lower(status);
  // Four words for a project at rest share one label. "done" is in neither list here and gets its
  // label from FormatIndexJobStatusLabel below; a blank status reads as pending, not as a dash.
  if (s == "ok" || s == "idle" || s == "ready" || s == "indexed") return TLang(lang, "status.idle");
  for (const char* known : {"error", "pending", "running", "missing", "scanning", "finalizing"})
    if (s == known) return TLang(lang, "status." + s);
  if (!s.empty()) return FormatIndexJobStatusLabel(lang, status);
  return TLang(lang, "status.pending");
}

// Finds the five counts anywhere in a message; the first pattern that matches wins. All five must
// be there in the order added, updated, deleted, skipped, errors. For example, "indexed blog: +3
// ~1 -0 skip=7 err=2" gives 3, 1, 0, 7 and 2. With no match, found stays false and the counts stay
// 0.
StatsGroups matchStatsGroups(std::string_view message) {
  // Static, so the patterns are compiled once, on the first call.
  static const RE2 kPatterns[] = {
      RE2("(?i)added\\s*=\\s*(\\d+).*updated\\s*=\\s*(\\d+).*deleted\\s*=\\s*(\\d+).*skipped\\s*=\\s*(\\d+).*errors?\\s*=\\s*(\\d+)"),
      RE2("(?i)added\\s+(\\d+).*updated\\s+(\\d+).*deleted\\s+(\\d+).*skipped\\s+(\\d+).*errors?\\s+(\\d+)"),
      RE2("(?i)indexed\\s+.+:\\s*\\+(\\d+)\\s+~(\\d+)\\s+-(\\d+)\\s+skip=(\\d+)\\s+err=(\\d+)"),
      RE2("新增\\s*(\\d+).*更新\\s*(\\d+).*删除\\s*(\\d+).*跳过\\s*(\\d+).*错误\\s*(\\d+)"),
      RE2("(?i)Added\\s+(\\d+).*Updated\\s+(\\d+).*Deleted\\s+(\\d+).*Skipped\\s+(\\d+).*Errors?\\s+(\\d+)"),
  };
  StatsGroups g;
  const re2::StringPiece text(message.data(), message.size());
  for (const RE2& re : kPatterns) {
    // The groups are captured as text because RE2 reports no match when a number does not fit an
    // integer argument. This way the other four counts survive.
    std::string a, u, d, s, e;
    if (RE2::PartialMatch(text, re, &a, &u, &d, &s, &e)) {
      g.found = true;
      g.added = ToNum(a);
      g.updated = ToNum(u);
      g.deleted = ToNum(d);
      g.skipped = ToNum(s);
      g.errors = ToNum(e);
      return g;
    }
  }
  return g;
}

bool parseIndexStatsMessage(std::string_view message, IndexStats* out) {
  *out = IndexStats{};
  std::string m = utf8::TrimSpace(message);
  if (!StartsWith(m, "{")) return false;
  auto parsed = json::Parse(m);
  if (!parsed.ok() || !parsed.value.is_object()) return false;
  const Json& o = parsed.value;
  // Filled apart from *out, so a read that fails halfway leaves the caller with the cleared stats
  // and no mix of old and new fields.
  IndexStats s;
  // One error slot serves all the reads and is tested once after the last.
  Error err;
  json::GetString(o, "project", &s.Project, &err);
  json::GetInt(o, "added", &s.Added, &err);
  json::GetInt(o, "updated", &s.Updated, &err);
  json::GetInt(o, "deleted", &s.Deleted, &err);
  json::GetInt(o, "skipped", &s.Skipped, &err);
  json::GetInt(o, "errors", &s.Errors, &err);
  json::GetString(o, "message", &s.Message, &err);
  if (err) return false;
  *out = std::move(s);
  return true;
}

// Turns the message of an unfinished job into a progress line. Text that fits no known form comes
// back unchanged.
std::string formatRunningIndexMessage(std::string_view lang, std::string_view message) {
  std::string t = Lower(message);
  if (t.empty() || t == "idle") return TLang(lang, "status.running");
  if (Contains(t, "scanning")) return TLang(lang, "admin.reindex_scanning");
  if (Contains(t, "finalizing")) return TLang(lang, "admin.reindex_finalizing");
  static const RE2 kIndexing("(?i)^indexing\\s+(\\d+)\\s+files");
  static const RE2 kProgress("^(\\d+)\\s*/\\s*(\\d+)$");
  // The word tests above use the trimmed, lower-case copy, but these patterns run on the message
  // as passed. Both are anchored at the start, so leading blanks would prevent a match;
  // FormatIndexJobMessage passes trimmed text. "12/40" gives processed 12 and total 40.
  const re2::StringPiece text(message.data(), message.size());
  std::string n, total;
  // The count is compared as text to choose the singular wording: "indexing 1 files" uses the _one
  // key.
  if (RE2::PartialMatch(text, kIndexing, &n))
    return ReplaceAll(TLang(lang, n == "1" ? "admin.reindex_indexing_n_one" : "admin.reindex_indexing_n"), "{n}", n);
  if (RE2::PartialMatch(text, kProgress, &n, &total))
    return FillPlaceholders(TLang(lang, "admin.reindex_progress"), {{"processed", n}, {"total", total}});
  return std::string(message);
}

std::string FormatIndexJobMessage(std::string_view lang, const Row* row) {
  if (!row) return "";
  const std::string status = Lower(ToString(*row, "status"));
  // skipped is not read from the row; it can only come from the message.
  int64_t added = ToInt64(*row, "added"), updated = ToInt64(*row, "updated"), deleted = ToInt64(*row, "deleted"),
          errors = ToInt64(*row, "errors"), skipped = 0;
  const int64_t finished_at = ToInt64(*row, "finished_at");
  const std::string message = utf8::TrimSpace(ToString(*row, "message"));
  std::string text = message;
  // The row's counts win as soon as one of them is not zero. A row with added = 2 keeps 2 even if
  // its message says 5; only an all-zero row takes the message's numbers.
  const bool counts_zero = added == 0 && updated == 0 && deleted == 0 && errors == 0;

  IndexStats obj;
  if (parseIndexStatsMessage(message, &obj)) {
    if (counts_zero) {
      added = obj.Added;
      updated = obj.Updated;
      deleted = obj.Deleted;
      errors = obj.Errors;
    }
    std::string inner = utf8::TrimSpace(obj.Message);
    // The inner message replaces the JSON text unless it looks like JSON itself. It is used only
    // by the progress line at the end, since a summary is built from the counts alone.
    if (!inner.empty() && !StartsWith(inner, "{")) text = inner;
    skipped = obj.Skipped < 0 ? 0 : obj.Skipped;
  } else if (StatsGroups g = matchStatsGroups(message); g.found) {
    if (counts_zero) {
      added = g.added;
      updated = g.updated;
      deleted = g.deleted;
      errors = g.errors;
    }
    skipped = g.skipped;
  }

  // Must come before the general error case, which would turn an interrupted job into a summary of
  // its counts.
  if (status == "error" && message == kInterruptedIndexMessage) return TLang(lang, "admin.reindex_interrupted");
  // A finish time is enough to count as finished, whatever the status says.
  if (finished_at > 0 || status == "done" || status == "idle" || status == "error") {
    std::string summary = FormatIndexResultSummary(lang, added, updated, deleted, skipped, errors);
    // The condition reads as (status is "error" or errors > 0), so a job marked done with errors =
    // 1 is wrapped in the error text too.
    return status == "error" || errors > 0 ? ErrorWrapped(lang, summary) : summary;
  }
  return formatRunningIndexMessage(lang, text);
}

// The finish time, or the start time while the job has none.
std::string formatJobIndexedAt(const Row& row) {
  int64_t t = ToInt64(row, "finished_at");
  if (t <= 0) t = ToInt64(row, "started_at");
  return formatUnixDisplay(t);
}

void EnrichIndexJobsForDisplay(std::string_view lang, Rows& rows) {
  for (Row& row : rows) {
    const std::string status = ToString(row, "status");
    // Keeps the untranslated status beside its label, so code can still test it.
    row["status_raw"] = status;
    row["status_label"] = FormatIndexJobStatusLabel(lang, status);
    row["message"] = FormatIndexJobMessage(lang, &row);
    // Taken from the row's own columns, not from counts that FormatIndexJobMessage recovers from
    // the message.
    row["stats_label"] = std::to_string(ToInt64(row, "added")) + " / " + std::to_string(ToInt64(row, "updated")) + " / " +
                        std::to_string(ToInt64(row, "deleted"));
    row["started_at_display"] = formatUnixDisplay(ToInt64(row, "started_at"));
    row["finished_at_display"] = formatUnixDisplay(ToInt64(row, "finished_at"));
    row["indexed_at"] = formatJobIndexedAt(row);
  }
}

}  // namespace lm
