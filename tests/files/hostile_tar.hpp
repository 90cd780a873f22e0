#pragma once
// Tar records written by hand, for archives that no archiver writes but a guest can: headers
// whose fields are whatever a test sets, and GNU old-sparse maps that never end.

#include <cstdint>
#include <string>
#include <string_view>

namespace skiff::files::hostile {

// One 512-byte GNU tar header of `type` for `name`, claiming `size` bytes of data, its
// checksum right.
std::string tarHeader(std::string_view name, char type, std::uint64_t size);

// A GNU old-sparse header ('S') for `name` with one map entry; `extended` says that an
// extension block follows.
std::string gnuSparseHeader(std::string_view name, bool extended);
// `count` extension blocks of a GNU old-sparse map, each saying another one follows.
std::string gnuSparseExtensions(std::size_t count);

}  // namespace skiff::files::hostile
