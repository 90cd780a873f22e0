#include "frame/request_id.hpp"

#include <sys/random.h>

#include <array>

namespace skiff::frame {

std::string genID() {
  // getrandom draws from the kernel's CSPRNG and, once it is seeded (long before a service
  // starts), never blocks nor comes back short for 8 bytes.
  std::array<unsigned char, 8> bytes{};
  (void)::getrandom(bytes.data(), bytes.size(), 0);
  static constexpr char digits[] = "0123456789abcdef";
  std::string id(16, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    id[2 * i] = digits[bytes[i] >> 4];
    id[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return id;
}

}  // namespace skiff::frame
