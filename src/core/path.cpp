#include "core/path.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/strings.h"

namespace lm::path {

namespace {

// Whether p already has the form Clean gives: one "/" between names,
// none of them "." or "..", no "/" at the end (but for "/" itself).
bool AlreadyClean(std::string_view p) {
  if (p == "/") return true;
  if (p.empty() || p.back() == '/') return false;
  for (size_t i = p[0] == '/' ? 1 : 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view p) {
  // Most paths are clean already: no need to take them apart.
  if (AlreadyClean(p)) return std::string(p);
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t b = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view el = p.substr(b, i - b);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string res = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) res.push_back('/');
    res.append(out[k]);
  }
  if (res.empty()) return ".";
  return res;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) { return Join(Join(a, b), c); }

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t pos = p.rfind('/');
  if (pos != std::string_view::npos) p = p.substr(pos + 1);
  return p.empty() ? "/" : std::string(p);
}

std::string Dir(std::string_view p) {
  size_t pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  return Clean(p.substr(0, pos + 1));
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool Inside(std::string_view root, std::string_view p) {
  if (root.empty() || p.empty()) return false;
  if (p == root || root == "/") return true;
  return p.size() > root.size() && p.substr(0, root.size()) == root && p[root.size()] == '/';
}

namespace {
std::mutex g_cwd_mu;  // guards g_cwd
std::string g_cwd;    // "" until read
std::atomic<uint64_t> g_cwd_generation{0};
}  // namespace

std::string WorkingDir() {
  std::lock_guard lock(g_cwd_mu);
  if (!g_cwd.empty()) return g_cwd;
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return ".";
  g_cwd = buf;
  return g_cwd;
}

int ChangeDir(const std::string& dir) {
  std::lock_guard lock(g_cwd_mu);
  g_cwd.clear();
  const int rc = ::chdir(dir.c_str()) == 0 ? 0 : errno;
  g_cwd_generation.fetch_add(1, std::memory_order_acq_rel);
  return rc;
}

uint64_t WorkingDirGeneration() { return g_cwd_generation.load(std::memory_order_acquire); }

std::string Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  return Join(WorkingDir(), p);
}

bool Rel(std::string_view basepath, std::string_view targpath, std::string* out) {
  std::string base = Clean(basepath), targ = Clean(targpath);
  if (targ == base) {
    *out = ".";
    return true;
  }
  if (base == ".") base = "";
  if (IsAbs(base) != IsAbs(targ)) return false;
  std::vector<std::string> b = base.empty() ? std::vector<std::string>{} : Split(base, "/");
  std::vector<std::string> t = Split(targ, "/");
  if (IsAbs(base)) {
    b.erase(b.begin());
    t.erase(t.begin());
    if (!b.empty() && b[0].empty()) b.clear();
    if (!t.empty() && t[0].empty()) t.clear();
  }
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) ++k;
  for (size_t i = k; i < b.size(); ++i)
    if (b[i] == "..") return false;
  std::vector<std::string> parts;
  for (size_t i = k; i < b.size(); ++i) parts.emplace_back("..");
  for (size_t i = k; i < t.size(); ++i) parts.push_back(t[i]);
  *out = parts.empty() ? "." : lm::Join(parts, "/");
  return true;
}

}  // namespace lm::path
