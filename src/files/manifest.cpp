/*
 * Hashes data piece by piece in an OpenSSL context the stream owns, and formats a digest and a
 * name as one checksum line. finish ends the context's digest and nothing restarts it, so all
 * updates come first.
 */
#include "files/manifest.hpp"

#include <new>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/wire_texts.hpp"

namespace skiff::files {

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // A throwing constructor never reaches the destructor, so the context is freed here.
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
  // The 4 extra bytes cover the marker, two spaces and the line feed.
  line.reserve(digest.size() * 2 + name.size() + 4);
  if (escaped) line += '\\';
  for (unsigned char byte : digest) {
    // High half first: 0xa7 becomes "a7".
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

}  // namespace skiff::files
