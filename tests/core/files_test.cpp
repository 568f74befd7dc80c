// Whole-file replacement, the names of writes in progress and the sweep of
// their leftovers, and the name rules that rest on Unicode data.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/fs.h"
#include "core/utf8.h"
#include "support/testenv.h"

namespace lm {
namespace {

// The id of a process that has ended.
pid_t DeadPID() {
  // The child ends at once and is then waited for. Without the wait it would stay a zombie, and
  // its id would still belong to a process.
  pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers that the child has copied from the test
  // process.
  if (child == 0) _exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(AtomicWrite, ReplacesWholeKeepsTheModeAndLeavesNothingBeside) {
  test::TempDir dir;
  const std::string file = dir.Sub("config.json");
  dir.Write("config.json", "old");
  ::umask(022);
  ASSERT_FALSE(fs::WriteFileAtomic(file, "{\"new\": true}", 0600));
  EXPECT_EQ(dir.Read("config.json"), "{\"new\": true}");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A umask of 022 takes no bits from 0600, so the file must have exactly the mode that was passed
  // in.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listing = fs::ListDir(dir.path());
  ASSERT_TRUE(listing.ok());
  // A single entry means that the temporary file was renamed into place and not left beside the
  // target.
  ASSERT_EQ(listing.value.size(), 1u);

  // A failure names the file meant, never the temporary one.
  Error err = fs::WriteFileAtomic(dir.Sub("missing/x.json"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("missing/x.json"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find(".tmp-"), std::string::npos) << err.message();
  dir.Write("file.png", "png");
  // Here a regular file stands where a directory is needed. That is reported as its own kind of
  // error, which callers can test with Is.
  Error below = fs::WriteFileAtomic(dir.Sub("file.png/x.json"), "x", 0644);
  EXPECT_TRUE(below.Is(Error::kNotDirectory)) << below.message();
  EXPECT_TRUE(fs::MkdirAll(dir.Sub("file.png/sub"), 0755).Is(Error::kNotDirectory));
}

TEST(AtomicWrite, TemporaryNames) {
  // The name is the target followed by ".tmp-", the process id, a hyphen and a further number.
  // Keeping the target's directory allows a rename within one file system.
  const std::string tmp = fs::TempPathFor("cache/site_settings.json");
  EXPECT_EQ(tmp.rfind("cache/site_settings.json.tmp-" + std::to_string(::getpid()) + "-", 0), 0u) << tmp;
  EXPECT_NE(fs::TempPathFor("a.md"), fs::TempPathFor("a.md"));
  EXPECT_TRUE(fs::IsTempName(tmp));
  // 4194304 is the highest process id Linux can give out, and the last number may be 0.
  for (const char* name : {"notes.md.tmp-17-3", "pic.png.tmp-4194304-0", "dir/notes.md.tmp-1-1"})
    EXPECT_TRUE(fs::IsTempName(name)) << name;
  // These must not be taken for leftovers: the part before the marker needs an extension, both
  // numbers must be there, the id must lie in 1 to 4194304, and nothing may follow.
  for (const char* name : {"notes.md", "notes.tmp-1-2", "notes.md.tmp-", "notes.md.tmp-1", "notes.md.tmp-x-1",
                           "notes.md.tmp-1-x", "notes.md.tmp-4194305-1", "notes.md.tmp-0-1", "release.tmp-12-34.md"})
    EXPECT_FALSE(fs::IsTempName(name)) << name;
}

TEST(AtomicWrite, TheSweepRemovesOnlyLeftoversOfEndedProcesses) {
  test::TempDir dir;
  const std::string dead = std::to_string(DeadPID());
  const std::string live = std::to_string(::getppid());  // another process that runs
  const std::string self = std::to_string(::getpid());
  dir.Write("cache/site_settings.json.tmp-" + dead + "-3", "{");
  dir.Write("cache/projects/alpha.json.tmp-" + dead + "-4", "{");
  dir.Write("cache/compliance.json.tmp-" + self + "-1", "{");  // an earlier run under this id
  dir.Write("cache/nav.json.tmp-" + live + "-5", "{");
  dir.Write("cache/notes.md", "content");
  dir.Write("cache/release.tmp-" + dead + "-1.md", "content");
  dir.Write("outside/x.md.tmp-" + dead + "-6", "{");
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("cache/link").c_str()), 0);

  // Without recursion two go: the dead process's settings file and the one with this process's own
  // id. The file of the running parent stays.
  EXPECT_EQ(fs::RemoveLeftoverTempFiles(dir.Sub("cache"), false), 2u);
  EXPECT_TRUE(fs::Exists(dir.Sub("cache/projects/alpha.json.tmp-" + dead + "-4")));
  // With recursion the one in projects/ is found as well, and it is the only one left to remove.
  EXPECT_EQ(fs::RemoveLeftoverTempFiles(dir.Sub("cache"), true), 1u);
  EXPECT_FALSE(fs::Exists(dir.Sub("cache/site_settings.json.tmp-" + dead + "-3")));
  EXPECT_FALSE(fs::Exists(dir.Sub("cache/compliance.json.tmp-" + self + "-1")));
  EXPECT_TRUE(fs::Exists(dir.Sub("cache/nav.json.tmp-" + live + "-5")));
  EXPECT_TRUE(fs::Exists(dir.Sub("cache/notes.md")));
  EXPECT_TRUE(fs::Exists(dir.Sub("cache/release.tmp-" + dead + "-1.md")));
  EXPECT_TRUE(fs::Exists(dir.Sub("outside/x.md.tmp-" + dead + "-6"))) << "links are not followed";
}

TEST(UnicodeNames, FormatCharactersAndComposition) {
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_TRUE(utf8::HasFormatChar("a\xE2\x80\xAE" "b.md"));   // U+202E right-to-left override
  EXPECT_TRUE(utf8::HasFormatChar("x\xE2\x80\x8B.md"));       // U+200B zero width space
  EXPECT_TRUE(utf8::HasFormatChar("\xEF\xBB\xBFnotes.md"));   // U+FEFF
  EXPECT_TRUE(utf8::HasFormatChar("\xC2\xAD.md"));            // U+00AD soft hyphen
  EXPECT_FALSE(utf8::HasFormatChar("caf\xC3\xA9 \xE6\x97\xA5\xE5\xBF\x97.md"));
  EXPECT_FALSE(utf8::HasFormatChar("cafe\xCC\x81.md"));  // a combining mark is no format character
  EXPECT_EQ(utf8::NFC("cafe\xCC\x81.md"), "caf\xC3\xA9.md");
  EXPECT_EQ(utf8::NFC("caf\xC3\xA9.md"), "caf\xC3\xA9.md");
  // U+1100 and U+1161 combine into the single syllable U+AC00.
  EXPECT_EQ(utf8::NFC("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");  // Hangul jamo compose
  EXPECT_EQ(utf8::NFC("plain.md"), "plain.md");
}

}  // namespace
}  // namespace lm
