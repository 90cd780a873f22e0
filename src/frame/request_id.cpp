#include "frame/request_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/wire_texts.hpp"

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
      fillRandom(bytes.data(), bytes.size(), ::getrandom);
      used = 0;
    }
    const unsigned char* out = bytes.data() + used;
    used += 8;
    return out;
  }
};

}  // namespace

void fillRandom(unsigned char* out, std::size_t length, RandomSource source) {
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t n = source(out + filled, length - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), wire::randomFailed);
    filled += static_cast<std::size_t>(n);
  }
}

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
