#pragma once
// g++ 12 false positives inside Boost.Asio's and the standard library's headers, reported in
// code of ours once theirs is inlined into it. Each macro pair wraps only the function where
// the report arises, or the include of the library template that holds it; the rest of the
// build keeps the warning as an error.
//
// -Wmismatched-new-delete: an awaitable's frame comes from Asio's awaitable_frame_base
// operator new (aligned_new through the thread's recycling cache) and goes back through its
// own operator delete, which frees it the same way; inlined, g++ sees aligned_alloc paired
// with a sized operator delete.
//
// -Wmaybe-uninitialized: a std::optional moved into an Asio channel's message when the
// channel cancels its waiters is taken for uninitialized (std::optional's own engaged check
// is what guards the read). The report is placed in the channel's templates, so the pair
// wraps their include (base/concurrent_channel.hpp, the one way in to them). The same report about the std::function in
// std::regex's compiled states, which a few tests use, wraps their include of <regex>.

#if defined(__GNUC__) && !defined(__clang__)
#define SKIFF_GCC_FRAME_DELETE_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define SKIFF_GCC_MAYBE_UNINITIALIZED_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define SKIFF_GCC_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define SKIFF_GCC_FRAME_DELETE_WARNING_OFF
#define SKIFF_GCC_MAYBE_UNINITIALIZED_WARNING_OFF
#define SKIFF_GCC_WARNING_ON
#endif
