#pragma once
// Asio's concurrent channel, for every file that uses one. Its own templates hold g++ 12's
// maybe-uninitialized false positive (base/gcc_false_positives.hpp), which is silenced for them
// here, where they are read; a file that included the channel itself first would lose that.

#include "base/gcc_false_positives.hpp"

SKIFF_GCC_MAYBE_UNINITIALIZED_WARNING_OFF
#include <boost/asio/experimental/concurrent_channel.hpp>
SKIFF_GCC_WARNING_ON
