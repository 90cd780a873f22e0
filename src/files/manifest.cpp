/*
 * Hashes file bytes with OpenSSL and lands the digests as a checksum list. A Sha256Stream takes a
 * file's chunks in order through update, then gives its digest once from finish. writeManifest
 * pairs digests with sources by index, so both lists must match in length, and writes the lines
 * manifestLine makes through the landing's descriptor.
 */
#include "files/manifest.hpp"

#include <new>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/path.hpp"
#include "base/wire_texts.hpp"
#include "files/landing.hpp"

namespace skiff::files {

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error(wire::sha256Unavailable);
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(const char* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(ctx_, data, size);
}

Sha256 Sha256Stream::finish() {
  Sha256 digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &length);
  return digest;
}

std::string manifestLine(const Sha256& digest, std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  bool escaped = name.find_first_of("\\\n\r") != std::string_view::npos;
  std::string line;
  line.reserve(digest.size() * 2 + name.size() + 4);
  if (escaped) line += '\\';
  for (unsigned char byte : digest) {
    // High half first: byte 0xa3 gives "a", then "3".
    line += hex[byte >> 4];
    line += hex[byte & 0xf];
  }
  line += "  ";
  if (name == "-") name = "./-";
  for (char c : name) {
    if (!escaped) {
      line += c;
      continue;
    }
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      default: line += c;
    }
  }
  line += '\n';
  return line;
}

Result<void> writeManifest(Landing& landing, std::size_t index, const std::vector<std::string_view>& sources,
                           const std::vector<Sha256>& digests) {
  Result<int> fd = landing.create(index, 0644);
  if (!fd) return fd.failure();
  // Written in pieces: a list of 200 000 files would make one text of many megabytes.
  constexpr std::size_t piece = std::size_t{64} << 10;
  std::string text;
  text.reserve(piece + 256);
  // Runs one pass beyond the last source: it adds no line, but writes what is left below a full
  // piece.
  for (std::size_t i = 0; i <= sources.size(); ++i) {
    bool last = i == sources.size();
    if (!last) text += manifestLine(digests[i], baseName(sources[i]));
    if (text.size() < piece && !last) continue;
    // On failure the descriptor stays open, for the landing's discard to close.
    if (auto written = writeAll(*fd, text.data(), text.size()); !written) return written;
    text.clear();
  }
  return landing.complete(index);
}

}  // namespace skiff::files
