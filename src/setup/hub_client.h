// Client of the maker's update service: its addresses, the package
// lookups, the download address rule and the checked package fetch that
// both download jobs use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "http/client.h"

namespace lm {

// Base (update service, else the maker's web address) + "/" path + query of
// the non-blank entries, keys ascending.
std::string officialHubAPIURL(const std::string& path, const std::map<std::string, std::string>& query);
// The "/api/v1/version" address with product, current and release.
std::string hubVersionAPIURL();

struct hubIpgeoPackage {
  std::string Kind;
  std::string ReleaseDate;
  int64_t PublishedAt = 0;
  std::string Filename;
  std::string PackageURL;
  std::string SHA256;
  int64_t SizeBytes = 0;
  std::string Title;
};

struct hubOTAPackage {
  std::string URL;
  std::string Filename;
  std::string SHA256;
  int64_t Size = 0;
  std::string Product;
};

// A request to the update service. A base address under the reserved
// "example" or "invalid" domains is the build's placeholder for "no update
// service": the request fails at once, nothing looked up or connected to.
Result<http::ClientResponse> fetchHub(const http::ClientRequest& req);

// No package and no error: the service announces none of that kind.
Result<std::optional<hubIpgeoPackage>> fetchHubIpgeoPackage(const std::string& kind);
Result<hubOTAPackage> fetchHubOTAPackage(bool debug);

std::string jsonStringField(const Json& obj, const std::string& key);
int64_t jsonInt64Field(const Json& obj, const std::string& key);

// Last path component, backslashes as "/", blanks trimmed.
std::string filepathBaseSafe(const std::string& path);
std::string defaultOTAFilenameFromURL(const std::string& address);

// The update service's own host names (lower case, no port).
std::vector<std::string> officialOTAAllowedHosts();
bool otaHostIsPrivateOrLoopback(const std::string& host);
bool isAllowedOTAPackageURL(const std::string& address);

struct PackageURLCheck {
  bool allowed = false;
  bool official = false;
  std::vector<std::string> pin_addrs;  // checked addresses of a non-official host
};
PackageURLCheck checkPackageURL(const std::string& address);

// GET of an announced package address: the address rule again at fetch
// time, the connection pinned to the addresses just checked, redirects not
// followed. The request's url is `address`; its other fields are used as
// given. A refused address is the error "download address refused".
Result<http::ClientResponse> fetchPackageChecked(const std::string& address, http::ClientRequest req);

// Reply bodies of the update service that may be read whole.
inline constexpr size_t kHubVersionBodyCap = 4 << 20;
inline constexpr size_t kHubNoticesBodyCap = 1 << 20;
inline constexpr size_t kHubIpgeoBodyCap = 256 << 10;

}  // namespace lm
