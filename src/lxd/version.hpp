#pragma once
// Ordering of LXD server versions, loose enough for "2.17", "2.17.1" and "2.17-rc1".

#include <string_view>

namespace skiff::lxd {

// Negative, zero or positive as `a` is older than, the same as or newer than `b`.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace skiff::lxd
