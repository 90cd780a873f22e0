#pragma once
// The checksum manifest of a pull: SHA-256 of each file as it streams through, and lines in
// the form `sha256sum` writes and `sha256sum -c` reads.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// The OpenSSL type, declared as OpenSSL does, so that its headers stay out of this one.
struct evp_md_ctx_st;

namespace skiff::files {

using Sha256 = std::array<unsigned char, 32>;

// One file's digest, fed chunk by chunk. Throws only when OpenSSL cannot set one up.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const char* data, std::size_t size);
  Sha256 finish();

 private:
  evp_md_ctx_st* ctx_;
};

// "<64 hex>  <name>\n", the line sha256sum writes for the file, with one change. A name
// holding a backslash, a line feed or a carriage return is written escaped ("\\", "\n",
// "\r") behind a leading backslash, as sha256sum does, so that the line stays one line and
// -c finds the file. The name "-" is written "./-": -c would read standard input for it.
std::string manifestLine(const Sha256& digest, std::string_view name);

class Landing;  // files/landing.hpp

// The manifest, once every file is complete: one more target of the pull (`index` in
// `landing`), flushed, to be linked after the files. Its names are the files' names in the
// target (the base names of `sources`, each with its digest of the same index), so that
// `sha256sum -c` run there finds them. Blocking: runs on the disk pool.
Result<void> writeManifest(Landing& landing, std::size_t index, const std::vector<std::string_view>& sources,
                           const std::vector<Sha256>& digests);

}  // namespace skiff::files
