#pragma once
// Request ids (which become job ids): 16 lowercase hex digits from 8 random bytes.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace skiff::frame {

std::string genID();

// Fills `out` whole from `source` (getrandom's signature), going on after a short read or
// an interrupted call; any other failure throws, so that stale bytes never become an id.
using RandomSource = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);
void fillRandom(unsigned char* out, std::size_t length, RandomSource source);

}  // namespace skiff::frame
