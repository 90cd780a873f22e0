#include "files/disk_pool.hpp"

#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace skiff::files {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> diskStep() { co_return 7; }

// The caller waits for a disk step and is cancelled while the step is on its way to the
// disk threads: the step still runs, the caller gets its value, and the process lives.
// (A cancellation handed to the step itself races the step's start on another thread; the
// loop gives that race many chances.)
asio::awaitable<int> caller(DiskPool* disk) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await onDisk(*disk, diskStep(), asio::use_awaitable);
}

TEST(DiskPool, ACallerCancelledDuringADiskStepGetsItsValue) {
  DiskPool disk;
  for (int round = 0; round < 3000; ++round) {
    asio::io_context ioc;
    asio::cancellation_signal cancel;
    std::optional<int> got;
    std::exception_ptr thrown;
    asio::co_spawn(ioc, caller(&disk), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int v) {
                     thrown = e;
                     got = v;
                   }));
    ioc.run_one();  // the caller runs until it waits for the disk
    cancel.emit(asio::cancellation_type::terminal);
    ioc.run();
    ASSERT_FALSE(thrown) << "round " << round;
    ASSERT_EQ(got, 7) << "round " << round;
  }
}

}  // namespace
}  // namespace skiff::files
