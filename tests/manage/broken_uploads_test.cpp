// Upload bodies that are not a whole multipart form, sent to every upload
// API over the running server on both databases: each answers its own
// "too large" refusal and writes nothing.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/images.h"
#include "support/site.h"

namespace lm::test {
namespace {

class BrokenUploads : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    if (!site) return;
    root = SignedIn(port(), "admin", InstalledSite::kAdminPassword);
  }
  // Sends the body and content type exactly as given, so a test can break the form in ways a form
  // builder would not. The signed-in headers go along, so a refusal is about the body and not
  // about access.
  HttpReply Send(const std::string& path, const std::string& content_type, const std::string& body) {
    HttpCall c;
    c.method = "POST";
    c.path = path;
    c.headers = root.Headers();
    c.content_type = content_type;
    c.body = body;
    return Http(port(), c);
  }
  CookieJar root;
};

// One upload API with the form it accepts. The status and message are the refusal expected for a
// broken body; the whole form must answer 200 whatever they say.
struct Upload {
  const char* path;
  std::vector<std::pair<std::string, std::string>> fields;
  const char* file_field;
  const char* file_name;
  int status;
  std::string message;
};

// The form's fields, then its file part without the closing delimiter.
std::string CutForm(const Upload& u, const std::string& file) {
  std::string body;
  // The ordinary fields are complete, each ended by a line break, so the damage is confined to the
  // file part.
  for (const auto& [name, value] : u.fields)
    body += "--XB\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  // The std::string is needed because two C strings cannot be joined with +. The body ends with
  // the last byte of the file, without the line break and "--XB--" that would close the form.
  body += std::string("--XB\r\nContent-Disposition: form-data; name=\"") + u.file_field + "\"; filename=\"" +
          u.file_name + "\"\r\nContent-Type: image/png\r\n\r\n" + file;
  return body;
}

TEST_P(BrokenUploads, AnswerTooLargeAndWriteNothing) {
  // The project and its folder must exist, so that a refusal comes from the broken body and not
  // from an unknown project, and so that the whole forms can succeed at the end.
  site->CreateProject("tools");
  site->dir().Write("docbase_en/tools/project.md", "# Tools\n");
  const Upload uploads[] = {
      {"/api/admin/docbase/file", {{"project", "tools"}, {"path", "img/a.png"}}, "file", "a.png", 413, "upload too large"},
      {"/api/admin/project-cover-upload", {{"slug", "tools"}}, "cover", "a.png", 400, "image too large (max 3MB)"},
      {"/api/admin/logo-upload", {}, "logo", "a.png", 400, "image too large (max 2MB)"},
      {"/api/admin/favicon", {}, "favicon", "a.png", 400, "The favicon must be smaller than 128 KB."},
  };
  // A 32 by 32 picture that the same APIs accept below, so the "too large" answers do not stem
  // from its size.
  const std::string png = GradientPNG(32, 32);
  const std::string multipart = "multipart/form-data; boundary=XB";
  for (const Upload& u : uploads) {
    // The last body is complete down to its closing delimiter. Only the header lacks the boundary,
    // without which the parts cannot be told apart.
    struct Body {
      const char* name;
      std::string content_type;
      std::string body;
    } bodies[] = {
        {"a delimiter line and nothing else", multipart, "--XB\r\nbroken"},
        {"a body without its boundary", multipart, "just some words"},
        {"a file part cut before its closing delimiter", multipart, CutForm(u, png)},
        {"a multipart type without a boundary", "multipart/form-data", CutForm(u, png) + "\r\n--XB--\r\n"},
    };
    for (const Body& b : bodies) {
      HttpReply r = Send(u.path, b.content_type, b.body);
      EXPECT_EQ(r.status, u.status) << u.path << ": " << b.name << " " << r.body;
      EXPECT_EQ(BodyJSON(r)["message"], u.message) << u.path << ": " << b.name;
    }
  }
  // The pictures' own APIs take nothing but a multipart form.
  for (const Upload& u : uploads) {
    if (u.status == 413) continue;  // the file manager reads other bodies as JSON saves
    HttpReply r = Send(u.path, "application/x-www-form-urlencoded", "slug=tools&logo=x");
    EXPECT_EQ(r.status, u.status) << u.path << " " << r.body;
    EXPECT_EQ(BodyJSON(r)["message"], u.message) << u.path;
  }
  namespace fs = std::filesystem;
  // These checks have to run before the whole forms are sent, since those uploads do write files.
  EXPECT_FALSE(fs::exists(site->dir().Sub("docbase_en/tools/img/a.png")));
  EXPECT_FALSE(fs::exists(site->dir().Sub("cache/covers/tools.png")));
  EXPECT_FALSE(fs::exists(site->dir().Sub("cache/logo/site_logo.png")));
  // No file name is assumed for the favicon, so the folder must be absent or empty.
  EXPECT_TRUE(!fs::exists(site->dir().Sub("cache/favicon")) || fs::is_empty(site->dir().Sub("cache/favicon")));

  // The same forms, whole, go through.
  for (const Upload& u : uploads) {
    // The fields and picture are the ones used above, so success here pins the earlier refusals on
    // the form's damage. Ordinary fields go in with an empty file name and type.
    std::vector<FormPart> parts;
    for (const auto& [name, value] : u.fields) parts.push_back({name, value, "", ""});
    parts.push_back({u.file_field, png, u.file_name, "image/png"});
    HttpReply r = PostMultipart(port(), root, u.path, parts);
    EXPECT_EQ(r.status, 200) << u.path << " " << r.body;
  }
}

}  // namespace

LM_SITE_SUITE(BrokenUploads);

}  // namespace lm::test
