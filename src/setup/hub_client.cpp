/*
 * Asks the update service which packages it announces and decides which download addresses may be
 * fetched. A lookup builds its address from the service base, sends it through fetchHub, checks
 * the JSON envelope and then turns "data" into a package record, passing the announced address
 * through checkPackageURL before returning it. That check runs a second time in
 * fetchPackageChecked, when the download itself starts. Hosts of the maker are accepted by name;
 * other hosts must prove public and have their addresses pinned. Nothing is kept between calls, so
 * each call reads the brand settings afresh.
 */
#include "setup/hub_client.h"

#include <algorithm>
#include <cmath>

#include "brand_build.h"
#include "config/brand.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/netaddr.h"
#include "http/url.h"
#include "setup/ota.h"

namespace lm {

namespace {

std::string HostOf(const std::string& address) {
  std::string a = Trim(address);
  if (a.empty()) return "";
  auto u = http::ParseURL(a);
  if (!u || u->host.empty()) return "";
  return ToLowerASCII(u->Hostname());
}

// A name under a top-level domain reserved never to resolve publicly
// (RFC 2606): a placeholder, not a service.
bool IsPlaceholderHost(std::string host) {
  // A fully qualified name may end in a dot; without this "hub.example." would not match.
  host = TrimRightChars(host, ".");
  // The dot in front of the suffix keeps the match on whole labels: "hub.example" matches, while
  // "myexample" and "example.com" do not.
  for (std::string_view tld : {"example", "invalid"})
    if (host == tld || EndsWith(host, "." + std::string(tld))) return true;
  return false;
}

}  // namespace

Result<http::ClientResponse> fetchHub(const http::ClientRequest& req) {
  if (IsPlaceholderHost(HostOf(req.url))) return Error("no update service in this build");
  return http::Fetch(req);
}

std::string officialHubAPIURL(const std::string& path, const std::map<std::string, std::string>& query) {
  std::string base = OfficialHubPublicURL();
  if (base.empty()) base = GetBrandURL();
  base = TrimRightChars(base, "/");
  std::string p = TrimLeftChars(Trim(path), "/");
  http::Values q;
  for (const auto& [k, v] : query) {
    // Trimming serves the test alone; a value that passes is added with its blanks.
    if (Trim(k).empty() || Trim(v).empty()) continue;
    q.Add(k, v);
  }
  std::string out = base + "/" + p;
  std::string enc = q.Encode();
  if (!enc.empty()) out += "?" + enc;
  return out;
}

std::string hubVersionAPIURL() {
  return officialHubAPIURL("/api/v1/version",
                           {{"product", GetProductCode()}, {"current", GetVersion()}, {"release", GetReleaseDate()}});
}

// Reads leniently: a missing key, a null or a non-object gives "", and values that are neither
// strings nor numbers come back as their JSON text, so true gives "true".
std::string jsonStringField(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) {
    double d = it->get<double>();
    // Whole numbers lose their fraction, so 3.0 gives "3" and 2.5 stays "2.5". Below 1e15 a double
    // holds every integer exactly and the cast cannot overflow.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    return it->dump();
  }
  return it->dump();
}

int64_t jsonInt64Field(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  // The limit lies just under 2^63, about 9.22e18, because casting a double outside the int64_t
  // range is undefined. Smaller fractions are cut toward zero: 7.9 gives 7, -7.9 gives -7.
  if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

std::string filepathBaseSafe(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  auto slash = p.rfind('/');
  if (slash != std::string::npos) p = p.substr(slash + 1);
  return Trim(p);
}

std::string defaultOTAFilenameFromURL(const std::string& address) {
  auto u = http::ParseURL(Trim(address));
  if (!u) return "";
  std::string name = filepathBaseSafe(u->path);
  if (name.empty() || name == ".") return "";
  return name;
}

std::vector<std::string> officialOTAAllowedHosts() {
  std::vector<std::string> out;
  for (const std::string& a : {TrimRightChars(OfficialHubPublicURL(), "/"), GetBrandURL(),
                               std::string(LM_BUILD_FIRST_BRAND_URL), std::string(LM_BUILD_SECOND_BRAND_URL)}) {
    std::string h = HostOf(a);
    // Several of the four addresses may share a host or be blank; each host is listed once, in the
    // order above.
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

bool otaHostIsPrivateOrLoopback(const std::string& host) { return !http::CheckPublicHost(host).is_public; }

// Each early return leaves `allowed` false, so an address is refused unless one of the two
// accepting branches is reached.
PackageURLCheck checkPackageURL(const std::string& address) {
  PackageURLCheck out;
  auto u = http::ParseURL(Trim(address));
  if (!u || u->host.empty()) return out;
  if (u->scheme != "https" && u->scheme != "http") return out;
  std::string host = ToLowerASCII(u->Hostname());
  if (host.empty()) return out;
  auto official = officialOTAAllowedHosts();
  // A maker's host skips the public-address check, and its pin list stays empty.
  if (std::find(official.begin(), official.end(), host) != official.end()) {
    out.allowed = true;
    out.official = true;
    return out;
  }
  auto check = http::CheckPublicHost(host);
  if (!check.is_public) return out;
  out.allowed = true;
  for (const auto& a : check.addrs) out.pin_addrs.push_back(a.String());
  return out;
}

bool isAllowedOTAPackageURL(const std::string& address) { return checkPackageURL(address).allowed; }

Result<http::ClientResponse> fetchPackageChecked(const std::string& address, http::ClientRequest req) {
  // The package records carry no checked addresses, so the check has to be repeated here to obtain
  // the ones to pin.
  PackageURLCheck check = checkPackageURL(address);
  if (!check.allowed) return Error("download address refused");
  req.url = Trim(address);
  req.pin_addrs = check.pin_addrs;
  return http::Fetch(req);
}

Result<std::optional<hubIpgeoPackage>> fetchHubIpgeoPackage(const std::string& kind_in) {
  std::string kind = ToLowerASCII(Trim(kind_in));
  if (kind != "v4" && kind != "v6") return Error("kind 无效");
  std::string url = officialHubAPIURL("/api/v1/ipgeo", {{"kind", kind}});
  if (url.empty()) return Error("未配置官方 Hub");
  http::ClientRequest req;
  req.url = url;
  req.timeout_ms = 25000;
  req.max_body = kHubIpgeoBodyCap;
  auto reply = fetchHub(req);
  if (!reply.ok()) return Error("连接官方 Hub 失败: " + reply.err.message());
  if (reply.value.status != 200) return Error("Hub 返回 HTTP " + std::to_string(reply.value.status));
  // A body over the cap was cut: it never counts as an answer.
  if (reply.value.truncated) return Error("Hub 响应解析失败");
  auto env = json::Parse(reply.value.body);
  if (!env.ok() || !env.value.is_object()) return Error("Hub 响应解析失败");
  const Json& e = env.value;
  auto succ = e.find("success");
  auto msg = e.find("message");
  // An absent or null field is tolerated, but one of the wrong type makes the whole reply
  // unusable. An absent or null "success" then counts as failure below.
  if ((succ != e.end() && !succ->is_boolean() && !succ->is_null()) ||
      (msg != e.end() && !msg->is_string() && !msg->is_null()))
    return Error("Hub 响应解析失败");
  bool success = succ != e.end() && succ->is_boolean() && succ->get<bool>();
  if (!success) {
    std::string m = msg != e.end() && msg->is_string() ? Trim(msg->get<std::string>()) : "";
    return Error(m.empty() ? "Hub 返回失败" : m);
  }
  auto data = e.find("data");
  // Null or absent data means nothing is announced, which is a normal answer; data of another
  // non-object type is an error.
  if (data == e.end() || data->is_null()) return std::optional<hubIpgeoPackage>();
  if (!data->is_object()) return Error("Hub 数据包解析失败");
  hubIpgeoPackage p;
  // Both readers return false only for a wrong type. A missing or null field returns true and
  // leaves the default, so optional fields need no special case.
  auto str = [&](const char* k, std::string* out) {
    auto it = data->find(k);
    if (it == data->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, int64_t* out) {
    auto it = data->find(k);
    if (it == data->end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    *out = it->get<int64_t>();
    return true;
  };
  if (!str("kind", &p.Kind) || !str("release_date", &p.ReleaseDate) || !num("published_at", &p.PublishedAt) ||
      !str("filename", &p.Filename) || !str("package_url", &p.PackageURL) || !str("sha256", &p.SHA256) ||
      !num("size_bytes", &p.SizeBytes) || !str("title", &p.Title))
    return Error("Hub 数据包解析失败");
  p.Kind = ToLowerASCII(Trim(p.Kind));
  if (p.Kind.empty()) p.Kind = kind;
  p.PackageURL = Trim(p.PackageURL);
  p.Filename = Trim(p.Filename);
  p.SHA256 = ToLowerASCII(Trim(p.SHA256));
  // An announcement without an address or a digest is reported as no package, not as an error.
  if (p.PackageURL.empty() || p.SHA256.empty()) return std::optional<hubIpgeoPackage>();
  if (!isAllowedOTAPackageURL(p.PackageURL)) return Error("官方下载地址不安全，已拒绝");
  if (p.Filename.empty()) p.Filename = defaultOTAFilenameFromURL(p.PackageURL);
  return std::optional<hubIpgeoPackage>(p);
}

// Unlike the geolocation lookup there is no empty success: a missing address, digest or usable
// name is an error with its own message.
Result<hubOTAPackage> fetchHubOTAPackage(bool debug) {
  std::string url = hubVersionAPIURL();
  if (debug) Logf("[ota] GET {}", url);
  http::ClientRequest req;
  req.url = url;
  req.timeout_ms = 20000;
  req.max_body = kHubVersionBodyCap;
  auto reply = fetchHub(req);
  if (!reply.ok()) return Error("无法连接官方主站：" + reply.err.message());
  if (reply.value.truncated) return Error("读取版本信息失败");
  if (reply.value.status != 200) return Error("版本接口返回 " + std::to_string(reply.value.status));
  auto env = json::Parse(reply.value.body);
  if (!env.ok() || !env.value.is_object()) return Error("版本接口响应无效");
  const Json& e = env.value;
  auto succ = e.find("success");
  auto data = e.find("data");
  if (succ == e.end() || !succ->is_boolean() || !succ->get<bool>() || data == e.end() || !data->is_object())
    return Error("版本接口响应无效");
  hubOTAPackage p;
  p.URL = Trim(jsonStringField(*data, "package_url"));
  if (p.URL.empty()) return Error("当前型号暂无可用升级包");
  p.Product = Trim(jsonStringField(*data, "package_product"));
  // The product is compared without regard to case, and only when the service names one.
  if (!p.Product.empty() && ToLowerASCII(p.Product) != ToLowerASCII(GetProductCode()))
    return Error("升级包产品型号不匹配");
  p.SHA256 = ToLowerASCII(Trim(jsonStringField(*data, "package_sha256")));
  // A SHA-256 in hex is 32 bytes times 2 digits, 64 characters; a missing digest is empty and
  // fails the same test.
  if (p.SHA256.size() != 64) return Error("官方未提供有效的 SHA256");
  std::string name = Trim(jsonStringField(*data, "package_filename"));
  if (name.empty()) name = defaultOTAFilenameFromURL(p.URL);
  if (!otaAllowedBasename(name)) return Error("升级包文件名与本机型号不符");
  if (!isAllowedOTAPackageURL(p.URL)) return Error("升级包下载地址无效（须为公网 http/https，禁止内网地址）");
  p.Filename = filepathBaseSafe(name);
  // A missing or non-numeric size becomes 0 and does not refuse the package.
  p.Size = jsonInt64Field(*data, "package_size");
  return p;
}

}  // namespace lm
