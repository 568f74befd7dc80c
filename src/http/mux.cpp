/*
 * Sends a request to the handler with the longest matching pattern, and keeps a process-wide table
 * of body limits by path. Serve matches on the clean path and makes sure the handler sees that
 * path. Routes belong to one Mux and are read without a lock, while the limits are shared and
 * guarded by a reader-writer mutex.
 */
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/strings.h"
#include "http/server.h"

namespace lm::http {

// The pattern must not be empty, since Match reads its last character. Adding a route can move the
// stored handlers, so this must not run while Serve holds a pointer to one.
void Mux::Handle(std::string pattern, Handler h) { routes_.emplace_back(std::move(pattern), std::move(h)); }

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& route : routes_) out.push_back(route.first);
  return out;
}

const Handler* Mux::Match(const std::string& p) const {
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pat, h] : routes_) {
    bool ok = pat.back() == '/' ? StartsWith(p, pat) : p == pat;
    // For "/a/b/c" the pattern "/a/b/" beats "/a/" and "/". The comparison is strict, so of two
    // equal patterns the one added first is kept.
    if (ok && pat.size() > best_len) {
      best = &h;
      best_len = pat.size();
    }
  }
  return best;
}

void Mux::Serve(Response& w, const Request& r) const {
  const std::string& clean = r.CleanPath();
  const Handler* h = Match(clean);
  if (!h) {
    WriteText(w, 404, "404 page not found");
    return;
  }
  // A path with "." or ".." elements or repeated slashes is served as its
  // clean form, body and all, whatever the method, so handlers only ever
  // see clean paths.
  if (clean != r.path) {
    Request c = r;
    c.SetTarget(EscapePath(clean) + (r.raw_query.empty() ? "" : "?" + r.raw_query));
    // Setting the target dropped the cached clean path; filling it here saves cleaning the path
    // again.
    c.clean_path_ = c.path;  // the escaped clean path decodes to itself
    (*h)(w, c);
    return;
  }
  (*h)(w, r);
}

namespace {

struct PatternLimit {
  std::string prefix, suffix;
  BodyLimit limit;
};

std::shared_mutex g_limits_mu;  // guards g_limits and g_pattern_limits
std::map<std::string, BodyLimit> g_limits;
std::vector<PatternLimit> g_pattern_limits;

}  // namespace

void SetBodyLimit(const std::string& exact_path, size_t bytes, OverCap over) {
  std::unique_lock lock(g_limits_mu);
  g_limits[exact_path] = BodyLimit{bytes, over};
}

void SetBodyLimit(const std::string& prefix, const std::string& suffix, size_t bytes, OverCap over) {
  std::unique_lock lock(g_limits_mu);
  for (auto& p : g_pattern_limits)
    if (p.prefix == prefix && p.suffix == suffix) {
      // Replacing in place keeps the entry's position, which matters because the first matching
      // pair decides.
      p.limit = BodyLimit{bytes, over};
      return;
    }
  g_pattern_limits.push_back({prefix, suffix, BodyLimit{bytes, over}});
}

BodyLimit BodyLimitFor(const std::string& p) {
  std::shared_lock lock(g_limits_mu);
  if (auto it = g_limits.find(p); it != g_limits.end()) return it->second;
  // An exact path has already won by now. The length test stops prefix and suffix from sharing
  // characters: "/x/" with "/y" needs five, so "/x/y" does not match.
  for (const auto& pl : g_pattern_limits)
    if (p.size() >= pl.prefix.size() + pl.suffix.size() && StartsWith(p, pl.prefix) && EndsWith(p, pl.suffix))
      return pl.limit;
  return BodyLimit{};
}

}  // namespace lm::http
