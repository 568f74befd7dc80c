// The IP-geolocation service: per IP version a pool of searchers (or one
// searcher over the file's content), built from the configured database
// files and held process-wide.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "ipgeo/xdb.h"

namespace lm::ipgeo {

inline constexpr const char* kDefaultV4Path = "data/ip2region/ip2region_v4.xdb";
inline constexpr const char* kDefaultV6Path = "data/ip2region/ip2region_v6.xdb";
inline constexpr int kPoolSearchers = 20;

enum CachePolicy : int {
  kVectorIndexCache = 1,  // the vector index read once, shared by the pool
  kContentCache = 2,      // the whole file in memory, one searcher
};

// The settings of one IP version.
struct Config {
  int cache_policy = 0;
  Version ip_version;
  std::string xdb_path;
  Header header;
  Bytes v_index;   // policy 1
  Bytes c_buffer;  // policy 2
  int searchers = 0;
};

class SearcherPool {
 public:
  const Config& config() const { return config_; }
  size_t size() const { return pool_.size(); }
  size_t capacity() const { return capacity_; }
  const std::deque<std::unique_ptr<Searcher>>& searchers() const { return pool_; }

 private:
  friend Result<std::unique_ptr<SearcherPool>> NewSearcherPool(const Config& config);
  Config config_;
  std::deque<std::unique_ptr<Searcher>> pool_;
  size_t capacity_ = 0;
};

struct Ip2Region {
  std::unique_ptr<SearcherPool> v4_pool;
  std::unique_ptr<Searcher> v4_in_mem_searcher;
  std::unique_ptr<SearcherPool> v6_pool;
  std::unique_ptr<Searcher> v6_in_mem_searcher;
};

Result<Config> newConfig(int cache_policy, const Version& expected, const std::string& path, int searchers);
Result<std::unique_ptr<SearcherPool>> NewSearcherPool(const Config& config);
Result<std::unique_ptr<Ip2Region>> NewIp2Region(const std::optional<Config>& v4, const std::optional<Config>& v6);
Result<std::unique_ptr<Ip2Region>> NewIp2RegionWithPath(const std::string& v4_path, const std::string& v6_path);
std::string resolveIPGeoXdbPath(const std::string& base, const std::string& configured, const std::string& def);

// The process-wide service (null when no database is loaded).
std::shared_ptr<const Ip2Region> CurrentIp2Region();

}  // namespace lm::ipgeo

namespace lm {

// Loads the IP-geolocation databases and replaces the process-wide service.
// An empty base means the working directory, empty paths the defaults;
// a missing file is logged and that IP version left out. An error (the
// previous service kept) only when a present file fails to load.
Error InitIPGeo(const std::string& base, const std::string& v4_path, const std::string& v6_path);

}  // namespace lm
