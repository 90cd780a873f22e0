#pragma once
// A temporary folder for one test, and the small file reads and writes the tests do in it.

#include <filesystem>
#include <set>
#include <string>

namespace skiff::test {

// A fresh folder under the system's temporary folder, removed with everything in it at scope end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "skiff-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `text` as the whole file, making the folders on the way.
void writeFile(const std::filesystem::path& path, const std::string& text);
// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// The names in a folder.
std::set<std::string> listDir(const std::filesystem::path& dir);

}  // namespace skiff::test
