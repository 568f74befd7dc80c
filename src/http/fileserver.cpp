#include "http/fileserver.h"

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "http/guards.h"
#include "http/gzip.h"
#include "http/sniff.h"

namespace lm::http {

namespace {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Parses a single "bytes=" range. Returns 0 when there is none to apply
// (absent, several, or malformed: the whole file is served), 1 when `out`
// holds it, -1 when it cannot be satisfied.
int ParseRange(const std::string& header, int64_t size, ByteRange* out) {
  if (header.empty()) return 0;
  if (!StartsWith(header, "bytes=")) return 0;
  std::string spec = Trim(header.substr(6));
  if (spec.find(',') != std::string::npos) return 0;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return 0;
  std::string a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  if (a.empty()) {
    auto n = ParseInt64(b);
    if (!n || *n < 0) return 0;
    if (*n == 0) return -1;
    int64_t len = std::min<int64_t>(*n, size);
    *out = {size - len, len};
    return size == 0 ? -1 : 1;
  }
  auto s = ParseInt64(a);
  if (!s || *s < 0) return 0;
  if (*s >= size) return -1;
  int64_t end = size - 1;
  if (!b.empty()) {
    auto e = ParseInt64(b);
    if (!e || *e < *s) return 0;
    end = std::min<int64_t>(*e, size - 1);
  }
  *out = {*s, end - *s + 1};
  return 1;
}

// Text files (style sheets, scripts, SVG, JSON) compressed once at the best
// level and kept for the clients that take gzip. An entry holds for one
// version of its file (size, modification and change times); the store is
// bounded in bytes and drops the least recently served entries first.
class CompressedFiles {
 public:
  // Files above this are sent as they are.
  static constexpr int64_t kMaxFileBytes = 4 << 20;
  static constexpr size_t kMaxStoreBytes = 32 << 20;

  // The gzip body of the file, or null when it is not worth sending
  // compressed (too large, unreadable, or barely smaller).
  std::shared_ptr<const std::string> Get(const std::string& path, const fs::FileInfo& fi) {
    if (fi.size < kMinBytes || fi.size > kMaxFileBytes) return nullptr;
    const Version v{fi.size, fi.mtime_ns, fi.ctime_ns};
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(path); it != index_.end() && it->second->version == v) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->gz;
      }
    }
    // Compressed outside the lock; two first requests at once may both do it.
    std::shared_ptr<const std::string> gz;
    if (auto data = fs::ReadFile(path); data.ok() && static_cast<int64_t>(data.value.size()) == fi.size) {
      auto made = std::make_shared<const std::string>(Gzip(data.value, 9));
      if (made->size() * 10 < data.value.size() * 9) gz = std::move(made);
    }
    std::lock_guard lock(mu_);
    if (auto it = index_.find(path); it != index_.end()) Drop(it->second);
    lru_.push_front(Entry{path, v, gz});
    index_[path] = lru_.begin();
    bytes_ += Cost(lru_.front());
    while (bytes_ > kMaxStoreBytes && lru_.size() > 1) Drop(std::prev(lru_.end()));
    return gz;
  }

 private:
  static constexpr int64_t kMinBytes = 256;
  struct Version {
    int64_t size, mtime_ns, ctime_ns;
    bool operator==(const Version&) const = default;
  };
  struct Entry {
    std::string path;
    Version version;
    std::shared_ptr<const std::string> gz;
  };
  static size_t Cost(const Entry& e) { return sizeof(Entry) + 2 * e.path.size() + 64 + (e.gz ? e.gz->size() : 0); }
  void Drop(std::list<Entry>::iterator it) {
    bytes_ -= Cost(*it);
    index_.erase(it->path);
    lru_.erase(it);
  }

  std::mutex mu_;  // guards lru_, index_ and bytes_
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

CompressedFiles& Compressed() {
  static auto* store = new CompressedFiles();
  return *store;
}

}  // namespace

void ServeFile(Response& w, const Request& r, const std::string& fs_path, const std::string& content_type) {
  fs::FileInfo fi = fs::Stat(fs_path);
  // A temporary file is a write not finished (or cut off): never content.
  if (!fi.exists || !fi.is_regular || fs::IsTempName(fs_path)) {
    WriteText(w, 404, "404 page not found");
    return;
  }
  std::string ct = content_type;
  if (ct.empty()) ct = ContentTypeForExtension(path::Ext(fs_path));
  if (ct.empty()) {
    auto head = fs::ReadFilePrefix(fs_path, 512);
    if (head.err) {
      WriteText(w, 500, "500 Internal Server Error");
      return;
    }
    ct = DetectContentType(head.value);
  }
  if (fi.mtime > 0) w.header.Set("Last-Modified", timeutil::FormatHTTPDate(fi.mtime));
  // A link with a version parameter changes when the file does, so what it
  // names never changes; links without one are revalidated as before.
  if (!r.QueryValue("v").empty()) w.header.Set("Cache-Control", "public, max-age=31536000, immutable");
  const bool compressible = IsCompressibleType(ct);
  if (compressible) w.header.Add("Vary", "Accept-Encoding");

  if ((r.method == "GET" || r.method == "HEAD") && fi.mtime > 0) {
    std::string ims = r.header.Get("If-Modified-Since");
    if (!ims.empty()) {
      auto t = timeutil::ParseHTTPDate(ims);
      if (t && fi.mtime <= *t) {
        w.header.Del("Content-Type");
        w.header.Del("Content-Length");
        w.WriteHeader(304);
        return;
      }
    }
  }

  w.header.Set("Content-Type", ct);
  w.header.Set("Accept-Ranges", "bytes");
  std::string range = r.header.Get("Range");
  // If-Range with a date that no longer matches: serve the whole file.
  std::string if_range = r.header.Get("If-Range");
  if (!range.empty() && !if_range.empty()) {
    auto t = timeutil::ParseHTTPDate(if_range);
    if (!t || *t != fi.mtime) range.clear();
  }
  // Ranges are of the file as stored: a request for one gets it plain.
  if (compressible && range.empty() && (r.method == "GET" || r.method == "HEAD") && AcceptsGzip(r)) {
    if (auto gz = Compressed().Get(fs_path, fi)) {
      w.header.Del("Accept-Ranges");
      w.header.Set("Content-Encoding", "gzip");
      w.WriteHeader(200);
      w.pieces = {std::string_view(*gz)};
      w.pieces_owner = std::move(gz);
      return;
    }
  }
  ByteRange br;
  int rc = ParseRange(range, fi.size, &br);
  if (rc < 0) {
    w.header.Set("Content-Range", "bytes */" + std::to_string(fi.size));
    WriteText(w, 416, "invalid range: failed to overlap");
    return;
  }
  Response::FileBody body;
  body.path = fs_path;
  if (rc == 1) {
    body.offset = br.start;
    body.length = br.length;
    w.header.Set("Content-Range",
                 "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" + std::to_string(fi.size));
    w.WriteHeader(206);
  } else {
    body.length = fi.size;
    w.WriteHeader(200);
  }
  w.file = body;
}

Handler FileServer(std::string root, std::string strip_prefix) {
  return [root = std::move(root), prefix = std::move(strip_prefix)](Response& w, const Request& r) {
    std::string_view p = r.RoutePath();
    std::string pre = prefix;
    if (!pre.empty() && pre.back() == '/') pre.pop_back();
    if (!StartsWith(p, pre)) {
      WriteText(w, 404, "404 page not found");
      return;
    }
    std::string rel(p.substr(pre.size()));
    if (!StartsWith(rel, "/")) rel.insert(0, "/");
    if (HasDotSegment(rel)) {
      WriteText(w, 404, "404 page not found");
      return;
    }
    ServeFile(w, r, path::Join(root, rel.substr(1)));
  };
}

}  // namespace lm::http
