// The manifest's lines against the system's own `sha256sum --strict -c`, run in the folder
// as someone restoring would, with standard input not a terminal: every name a job can
// land verifies, and a changed byte in any one file is caught.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/manifest.hpp"
#include "../support/lab.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::files {
namespace {

namespace fs = std::filesystem;
using skiff::test::shell;
using skiff::test::shellQuote;

int verify(const std::string& dir, std::string* output) {
  int status = -1;
  *output = shell("cd " + shellQuote(dir) + " && sha256sum --strict -c MANIFEST </dev/null 2>&1", &status);
  return status;
}

void flipFirstByte(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  char c = 0;
  f.get(c);
  f.seekp(0);
  f.put(static_cast<char>(c ^ 0x01));
}

TEST(ManifestNames, EveryLandableNameVerifiesAndAChangedByteInAnyFileFails) {
  const std::vector<std::string> names = {
      "-", "-x", "--", "a b", "\\", "\\n", "c\rr", "l\nf", "\r", "\n", " lead", "trail ", "tab\there", "*star",
      "x\\\r\n", ".skiff-0-0.part", ".skiff-0123456789abcdef.tmp", "SHA256 (a) = 00", "\xff\xfe", "plain.txt"};
  skiff::test::TempDir dir("skiff-manifest-");
  std::string manifest;
  for (const auto& name : names) {
    std::string content = "content of " + name;
    std::ofstream(fs::path(dir.path()) / name, std::ios::binary) << content;
    Sha256Stream digest;
    digest.update(content.data(), content.size());
    manifest += manifestLine(digest.finish(), name);
  }
  std::ofstream(fs::path(dir.path()) / "MANIFEST", std::ios::binary) << manifest;

  std::string output;
  ASSERT_EQ(verify(dir.path(), &output), 0) << output << manifest;
  for (const auto& name : names) {
    SCOPED_TRACE(shellQuote(name));
    flipFirstByte(fs::path(dir.path()) / name);
    EXPECT_NE(verify(dir.path(), &output), 0) << output;
    EXPECT_NE(output.find("FAILED"), std::string::npos) << output;
    flipFirstByte(fs::path(dir.path()) / name);
  }
  EXPECT_EQ(verify(dir.path(), &output), 0) << output;
}

// Callers may read the lines themselves: a plain name keeps sha256sum's own line.
TEST(ManifestNames, PlainNamesKeepTheLineSha256sumWrites) {
  Sha256Stream digest;
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(manifestLine(digest.finish(), "a b.txt"), empty + "  a b.txt\n");
  EXPECT_EQ(manifestLine(Sha256Stream().finish(), "-"), empty + "  ./-\n");
  EXPECT_EQ(manifestLine(Sha256Stream().finish(), "a\\b"), "\\" + empty + "  a\\\\b\n");
}

}  // namespace
}  // namespace skiff::files
