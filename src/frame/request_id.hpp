#pragma once
// Request ids (which become job ids): 16 lowercase hex digits from 8 random bytes.

#include <string>

namespace skiff::frame {

std::string genID();

}  // namespace skiff::frame
