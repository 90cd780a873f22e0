// The stream pull against the lab's real daemon: it lands what the per-file pull lands, fails
// as it fails, and a hostile archiver (a script called tar, early in the copy's PATH) lands
// nothing that is not a listed file's.

#include "files/pull.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "base/run_blocking.hpp"
#include "pull_fixture.hpp"

namespace skiff::files {
namespace {

namespace fs = std::filesystem;
using skiff::test::listDir;
using skiff::test::readFile;

// A tar entry for the hostile archives; `size` is the header's when set, else the data's.
struct TarEntry {
  std::string name;
  unsigned type = AE_IFREG;
  std::string data;
  std::string hardlink;
};

la_ssize_t appendTo(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A GNU tar archive, as libarchive writes it; `endMarker` false leaves its end off.
std::string makeTar(const std::vector<TarEntry>& entries, bool endMarker = true) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  archive_write_set_bytes_per_block(a, 512);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.hardlink.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  std::size_t withoutEnd = out.size();
  archive_write_close(a);
  archive_write_free(a);
  if (!endMarker) out.resize(withoutEnd);
  return out;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// What a pull left in a directory: name -> (bytes, permission bits).
using Landed = std::map<std::string, std::pair<std::string, unsigned>>;
Landed landedIn(const fs::path& dir) {
  Landed landed;
  for (const auto& name : listDir(dir)) {
    struct stat st {};
    ::lstat((dir / name).c_str(), &st);
    landed[name] = {readFile(dir / name), st.st_mode & 07777};
  }
  return landed;
}

class StreamPull : public ContainerSuite {
 protected:
  static void SetUpTestSuite() {
    setUpContainer("skt-stream-",
                   "mkdir -p /d /h /usr/local/bin && : > /d/empty && printf x > /d/one && "
                   "dd if=/dev/urandom of=/d/chunks bs=1024 count=600 2>/dev/null && "
                   "dd if=/dev/urandom of=/d/big bs=1024 count=1500 2>/dev/null && "
                   "echo 600 > /d/m600 && chmod 0600 /d/m600 && echo 640 > /d/m640 && chmod 0640 /d/m640 && "
                   "echo 750 > /d/m750 && chmod 0750 /d/m750 && ln -s /d/one /d/link && "
                   "echo spaced > '/d/a b' && echo dash > /d/-dash && echo after > /d/after && "
                   "echo real-a > /h/a && echo real-b > /h/b");
  }
  void SetUp() override {
    ::umask(022);
    scratch_ = std::make_unique<skiff::test::TempDir>("skiff-stream-");
    // The archiver is the copy's own unless a test says otherwise.
    setArchiver("rm -f /usr/local/bin/tar && ln -sf busybox /bin/tar");
  }

  static void setArchiver(const std::string& script) {
    int status = 0;
    std::string out = container_->exec(script, &status);
    ASSERT_EQ(status, 0) << out;
  }
  // A fake tar that writes `script`'s output whatever it is asked.
  static void fakeTar(const std::string& body) {
    setArchiver("printf '#!/bin/sh\\n%s\\n' '" + body + "' > /usr/local/bin/tar && chmod 0755 /usr/local/bin/tar");
  }
  static void putArchive(const std::string& name, const std::string& bytes) {
    setArchiver("base64 -d > /h/" + name + " <<'EOF'\n" + base64(bytes) + "\nEOF");
  }

  struct Pulled {
    Result<void> result = Result<void>{};
    fs::path dir;
    std::string log;
  };
  Pulled pull(const std::vector<std::string>& sources, PullMethod method, const std::string& folder) {
    Pulled pulled;
    pulled.dir = fs::path(scratch_->path()) / folder;
    fs::create_directories(pulled.dir);
    JobLog log;
    std::vector<std::string_view> views(sources.begin(), sources.end());
    PullSettings settings;
    settings.method = method;
    pulled.result = runBlocking(pullFiles(*server_, log.entry(), container_->name(), views, pulled.dir.string(), "j1",
                                          disk_, {bytes_, files_}, settings));
    pulled.log = log.out.text();
    return pulled;
  }

  std::unique_ptr<skiff::test::TempDir> scratch_;
  DiskPool disk_;
  std::atomic<std::uint64_t> bytes_{0}, files_{0};
};

// Sizes around the chunk and the stream's own bound, modes, a link, awkward names: the stream
// and the per-file pull land the same bytes under the same names with the same modes. The
// file past the stream's bound comes per file, and a new stream takes up what follows it.
TEST_F(StreamPull, LandsWhatThePerFilePullLands) {
  const std::vector<std::string> sources = {"/d/empty", "/d/one", "/d/chunks", "/d/m600", "/d/m640", "/d/m750",
                                            "/d/link",  "/d/a b", "/d/-dash",  "/d/big",  "/d/after"};
  Pulled files = pull(sources, PullMethod::files, "files");
  ASSERT_TRUE(files.result) << files.result.failure().text;
  Pulled stream = pull(sources, PullMethod::stream, "stream");
  ASSERT_TRUE(stream.result) << stream.result.failure().text;

  Landed expected = landedIn(files.dir);
  EXPECT_EQ(expected.size(), sources.size());
  EXPECT_EQ(landedIn(stream.dir), expected);
  EXPECT_EQ(expected["m640"].second, 0640u);
  EXPECT_EQ(expected["link"].first, "/d/one");
  EXPECT_NE(stream.log.find("way=stream"), std::string::npos) << stream.log;
  // All but the link and the big one come in the stream.
  EXPECT_NE(stream.log.find("perFile=2"), std::string::npos) << stream.log;
  EXPECT_NE(stream.log.find("streamed=9"), std::string::npos) << stream.log;
  EXPECT_NE(files.log.find("way=files"), std::string::npos) << files.log;
}

TEST_F(StreamPull, FailsAsThePerFilePullFails) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      {"missing file", {"/d/one", "/d/m600", "/d/missing", "/d/m640"}},
      {"listed twice", {"/d/one", "/d/m600", "/d/one"}},
      {"directory", {"/d/one", "/d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pulled files = pull(c.sources, PullMethod::files, std::string(c.name) + "-files");
    Pulled stream = pull(c.sources, PullMethod::stream, std::string(c.name) + "-stream");
    ASSERT_FALSE(files.result);
    ASSERT_FALSE(stream.result);
    EXPECT_EQ(stream.result.failure().text, files.result.failure().text);
    EXPECT_TRUE(fs::is_empty(stream.dir)) << c.name;
  }
}

TEST_F(StreamPull, ACopyWithoutTarGetsThePerFilePullUnlessTheStreamIsRequired) {
  setArchiver("rm -f /bin/tar /usr/local/bin/tar");
  const std::vector<std::string> sources = {"/d/one", "/d/m600", "/d/m640", "/d/m750", "/d/a b",
                                            "/d/-dash", "/d/after", "/d/empty"};
  Pulled files = pull(sources, PullMethod::files, "files");
  Pulled automatic = pull(sources, PullMethod::automatic, "auto");
  ASSERT_TRUE(automatic.result) << automatic.result.failure().text;
  EXPECT_EQ(landedIn(automatic.dir), landedIn(files.dir));
  EXPECT_NE(automatic.log.find("way=files why=\"the copy has no usable archiver (tar)\""), std::string::npos)
      << automatic.log;

  Pulled stream = pull(sources, PullMethod::stream, "stream");
  ASSERT_FALSE(stream.result);
  EXPECT_EQ(stream.result.failure().text, "the copy has no usable archiver (tar)");
  EXPECT_TRUE(fs::is_empty(stream.dir));
}

// Whatever the archiver sends, only listed files land, each with its own bytes (here those of
// the per-file pull, since no hostile entry is one listed file whole), and nothing is left
// beside them or outside the destination.
TEST_F(StreamPull, AHostileArchiverLandsNothingUnlisted) {
  const std::string realA = "real-a\n";
  std::string evil(5000, 'E');
  std::string truncated = makeTar({{"h/b", AE_IFREG, "real-b\n"}, {"h/a", AE_IFREG, evil}});
  truncated.resize(truncated.size() - 1024 - 3000);  // cut inside h/a's data
  struct Case {
    const char* name;
    std::string archive;  // what the fake tar writes, when the case has an archive
    std::string script;   // the fake tar's body
    std::string seen;     // what the pull's debug lines say of the stream
  };
  const Case cases[] = {
      {"unlisted names", makeTar({{"h/zzz", AE_IFREG, evil}, {"etc/evil", AE_IFREG, evil}}), "", "streamed=0"},
      {"dot-dot names", makeTar({{"../../h/a", AE_IFREG, evil}, {"h/../h/b", AE_IFREG, evil}}), "", "streamed=0"},
      {"a directory and a device", makeTar({{"h/a", AE_IFDIR, ""}, {"h/b", AE_IFCHR, ""}}), "", "streamed=0"},
      {"a hard link", makeTar({{"h/zzz", AE_IFREG, evil}, {"h/a", AE_IFREG, "", "h/zzz"}}), "", "streamed=0"},
      {"a name twice", makeTar({{"h/a", AE_IFLNK, ""}, {"h/a", AE_IFREG, evil}}), "", "streamed=0"},
      {"truncated", truncated, "", "streamed=1"},
      {"endless entries", makeTar({{"h/zzz", AE_IFREG, evil}}, false), "while cat /h/s.tar; do :; done",
       "streamed=0"},
      {"no archive at all", "", "exec yes", "way=files why=\"few files\""},
  };
  const std::vector<std::string> sources = {"/h/a", "/h/b"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.archive.empty()) putArchive("s.tar", c.archive);
    fakeTar(c.script.empty() ? "cat /h/s.tar" : c.script);
    // A list this short gets the per-file pull unless the stream is asked for; with no
    // archive at all, only the automatic choice still lands the files.
    bool noArchive = c.archive.empty();
    Pulled stream = pull(sources, noArchive ? PullMethod::automatic : PullMethod::stream, c.name);
    ASSERT_TRUE(stream.result) << stream.result.failure().text;
    Landed landed = landedIn(stream.dir);
    EXPECT_EQ(landed, (Landed{{"a", {realA, 0644}}, {"b", {"real-b\n", 0644}}})) << stream.log;
    EXPECT_NE(stream.log.find(c.seen), std::string::npos) << stream.log;
    // Nothing beside the destination either: only the cases' own folders.
    for (const auto& name : listDir(scratch_->path())) EXPECT_TRUE(fs::is_directory(fs::path(scratch_->path()) / name)) << name;
  }
}

}  // namespace
}  // namespace skiff::files
