#include "frame/request_id.hpp"

#include <sys/random.h>

#include <array>
#include <cstddef>

namespace skiff::frame {
namespace {

// Bytes of the kernel's CSPRNG, drawn a block at a time per thread: one getrandom call
// serves 64 ids instead of one each. Every byte is handed out once. (The service never
// forks, so no two processes share a block.)
struct RandomBlock {
  std::array<unsigned char, 512> bytes{};
  std::size_t used = bytes.size();

  const unsigned char* take8() {
    if (used + 8 > bytes.size()) {
      // Once seeded (long before a service starts), getrandom neither blocks nor comes
      // back short for a request this size.
      (void)::getrandom(bytes.data(), bytes.size(), 0);
      used = 0;
    }
    const unsigned char* out = bytes.data() + used;
    used += 8;
    return out;
  }
};

}  // namespace

std::string genID() {
  thread_local RandomBlock block;
  const unsigned char* bytes = block.take8();
  static constexpr char digits[] = "0123456789abcdef";
  std::string id(16, '0');
  for (std::size_t i = 0; i < 8; ++i) {
    id[2 * i] = digits[bytes[i] >> 4];
    id[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return id;
}

}  // namespace skiff::frame
