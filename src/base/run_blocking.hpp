#pragma once
// Runs one coroutine to its end on a private io_context: for start-up and tests,
// before (or beside) the service's own threads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/awaitable.hpp>

namespace skiff {

template <class T>
T runBlocking(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return future.get();
}

}  // namespace skiff
