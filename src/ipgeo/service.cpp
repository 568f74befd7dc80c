/*
 * Builds the IP-geolocation service from up to two database files and publishes it for the whole
 * process. InitIPGeo resolves the paths, leaves out files it cannot stat, and has
 * NewIp2RegionWithPath turn each remaining path into a checked Config and then into searchers. The
 * slow work happens before the lock is taken, so readers keep the former service until one pointer
 * swap. CurrentIp2Region hands out shared references, which keep a replaced service alive while in
 * use.
 */
#include "ipgeo/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include <fmt/core.h>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace lm::ipgeo {

namespace {

// `mu` guards only the pointer: readers copy it under a shared lock and then use the service
// without one.
struct Live {
  std::shared_mutex mu;
  std::shared_ptr<const Ip2Region> service;
};

Live& TheLive() {
  static Live l;
  return l;
}

// Closes the descriptor when the checks are done.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Checks the file and loads what its cache policy shares between searchers. The descriptor used
// here closes on return and NewSearcher opens the path again when it has no content, so the path
// must still lead to the same file by then.
Result<Config> newConfig(int cache_policy, const Version& expected, const std::string& path, int searchers) {
  if (searchers <= 0) return Error(fmt::format("searchers={}, > 0 expected", searchers));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  FdCloser closer{fd};
  // Verify and the loaders below each seek to an absolute offset first, so they can share one
  // descriptor in any order.
  if (Error err = Verify(fd)) return err;
  auto header = LoadHeader(fd);
  if (!header.ok()) return header.err;
  auto version = VersionFromHeader(header.value);
  if (!version.ok()) return version.err;
  // Refuses a file configured for the wrong IP version, whose records have another size and would
  // be misread.
  if (version.value.id != expected.id)
    return Error(fmt::format("ip verison not match: xdb file {} with ip version={}, as {} expected", path,
                             version.value.name, expected.name));
  Config c;
  c.cache_policy = cache_policy;
  c.ip_version = expected;
  c.xdb_path = path;
  c.header = header.value;
  c.searchers = searchers;
  if (cache_policy == kVectorIndexCache) {
    auto vi = LoadVectorIndex(fd);
    if (!vi.ok()) return vi.err;
    // Shared and immutable, so a pool of 20 searchers holds one index in memory, not 20.
    c.v_index = std::make_shared<const std::string>(std::move(vi.value));
  } else if (cache_policy == kContentCache) {
    auto content = LoadContent(fd);
    if (!content.ok()) return content.err;
    c.c_buffer = std::make_shared<const std::string>(std::move(content.value));
  }
  return c;
}

// Makes the searchers up front; one failure fails the whole pool. The pool's copy of the config
// also holds a reference to the shared buffers.
Result<std::unique_ptr<SearcherPool>> NewSearcherPool(const Config& config) {
  if (config.searchers <= 0) return Error("config.searchers must > 0");
  std::unique_ptr<SearcherPool> pool(new SearcherPool());
  pool->config_ = config;
  // One more than the number of searchers: 20 searchers give a capacity of 21.
  pool->capacity_ = static_cast<size_t>(config.searchers) + 1;
  for (int i = 0; i < config.searchers; ++i) {
    auto s = NewSearcher(config.ip_version, config.xdb_path, config.v_index, config.c_buffer);
    // The searchers made so far go with the pool.
    if (!s.ok()) return Error::Wrap(fmt::format("failed to create the {}th searcher", i + 1), s.err);
    pool->pool_.push_back(std::move(s.value));
  }
  return pool;
}

// A version without a config keeps both its pointers null. If the second version fails, the first
// one's searchers are released with `svc`.
Result<std::unique_ptr<Ip2Region>> NewIp2Region(const std::optional<Config>& v4, const std::optional<Config>& v6) {
  auto svc = std::make_unique<Ip2Region>();
  // One version's searcher: the whole file in memory, or a pool.
  auto open = [](const Config& c, std::unique_ptr<Searcher>* in_mem, std::unique_ptr<SearcherPool>* pool,
                 const char* in_mem_err, const char* pool_err) -> Error {
    // Exactly one of the two outputs is set on success. With the content policy `searchers` plays
    // no part here, as one searcher is made.
    if (c.cache_policy == kContentCache) {
      auto s = NewSearcher(c.ip_version, c.xdb_path, nullptr, c.c_buffer);
      if (!s.ok()) return Error::Wrap(in_mem_err, s.err);
      *in_mem = std::move(s.value);
    } else {
      auto p = NewSearcherPool(c);
      if (!p.ok()) return Error::Wrap(pool_err, p.err);
      *pool = std::move(p.value);
    }
    return Error();
  };
  if (v4) {
    if (Error err = open(*v4, &svc->v4_in_mem_searcher, &svc->v4_pool, "failed to create v4 in-memory searcher",
                         "failed to create v4 searcher pool"))
      return err;
  }
  if (v6) {
    if (Error err = open(*v6, &svc->v6_in_mem_searcher, &svc->v6_pool, "failed to create v6 in-memory searcher",
                         "failed to create v6 in-memeory searcher pool"))
      return err;
  }
  return svc;
}

// An empty path leaves that version's config unset, so NewIp2Region skips it.
Result<std::unique_ptr<Ip2Region>> NewIp2RegionWithPath(const std::string& v4_path, const std::string& v6_path) {
  std::optional<Config> v4, v6;
  if (!v4_path.empty()) {
    auto c = newConfig(kVectorIndexCache, IPv4(), v4_path, kPoolSearchers);
    if (!c.ok()) return Error::Wrap("failed to create v4 config", c.err);
    v4 = std::move(c.value);
  }
  if (!v6_path.empty()) {
    auto c = newConfig(kVectorIndexCache, IPv6(), v6_path, kPoolSearchers);
    if (!c.ok()) return Error::Wrap("failed to create v6 config", c.err);
    v6 = std::move(c.value);
  }
  return NewIp2Region(v4, v6);
}

// The configured path wins over the default, and a relative one is taken from `base`: "data/a.xdb"
// under "/srv" gives "/srv/data/a.xdb". An absolute path ignores `base`.
std::string resolveIPGeoXdbPath(const std::string& base, const std::string& configured, const std::string& def) {
  std::string p = Trim(configured);
  if (p.empty()) p = def;
  if (p.empty()) return "";
  if (StartsWith(p, "/") || base.empty()) return path::Clean(p);
  return path::Join(base, p);
}

std::shared_ptr<const Ip2Region> CurrentIp2Region() {
  Live& l = TheLive();
  std::shared_lock lock(l.mu);
  return l.service;
}

}  // namespace lm::ipgeo

namespace lm {

// Can be called again to replace the service; callers already holding the old one finish with it.
Error InitIPGeo(const std::string& base_in, const std::string& v4_path, const std::string& v6_path) {
  using namespace ipgeo;
  std::string base = base_in.empty() ? path::WorkingDir() : base_in;
  // An empty setting falls back to the default path, so it does not switch the version off.
  std::string v4 = resolveIPGeoXdbPath(base, v4_path, kDefaultV4Path);
  std::string v6 = resolveIPGeoXdbPath(base, v6_path, kDefaultV6Path);

  auto present = [](const std::string& p) -> Error {
    auto st = fs::StatChecked(p);
    if (!st.ok()) return st.err;
    // A missing file comes back as a successful stat with `exists` false, so the error text is
    // made from ENOENT and not from errno.
    if (!st.value.exists) return Error("stat " + p + ": " + std::strerror(ENOENT), Error::kNotFound);
    return Error();
  };
  if (!v4.empty()) {
    // Any stat error, not just a missing file, leaves this version out; the other one can still
    // load.
    if (Error err = present(v4)) {
      Logf("warn: [ipgeo] ip2region v4 xdb 未找到，IPv4 归属地不可用: {} ({})", v4, err.message());
      v4.clear();
    }
  }
  if (!v6.empty()) {
    if (Error err = present(v6)) {
      Logf("warn: [ipgeo] ip2region v6 xdb 未找到，IPv6 归属地不可用: {} ({})", v6, err.message());
      v6.clear();
    }
  }

  Live& l = TheLive();
  if (v4.empty() && v6.empty()) {
    // Declared outside the locked block, so the old service's descriptors and buffers are released
    // after the lock is gone.
    std::shared_ptr<const Ip2Region> old;
    {
      std::unique_lock lock(l.mu);
      old.swap(l.service);
    }
    LogLine("warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ 后重启）");
    return Error();
  }

  // A failure returns before the swap, so the service in place stays. One bad file also keeps the
  // other version's new file from being taken up.
  auto built = NewIp2RegionWithPath(v4, v6);
  if (!built.ok()) return built.err;
  std::shared_ptr<const Ip2Region> fresh(std::move(built.value));
  {
    // The replaced service is released outside the lock (when its last
    // reader lets go of it).
    std::unique_lock lock(l.mu);
    l.service.swap(fresh);
  }
  ConfigPtr cfg = GetConfig();
  if (cfg && cfg->app.debug) {
    if (!v4.empty() && !v6.empty())
      Logf("[ipgeo] ip2region v4+v6 ready: v4={} v6={}", v4, v6);
    else if (!v4.empty())
      Logf("[ipgeo] ip2region v4 ready (v6 off): {}", v4);
    else
      Logf("[ipgeo] ip2region v6 ready (v4 off): {}", v6);
  }
  return Error();
}

}  // namespace lm
