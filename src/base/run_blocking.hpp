#pragma once
// Runs one coroutine to its end on a private io_context: for start-up and tests,
// before (or beside) the service's own threads.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace skiff {

namespace detail {
template <class T>
boost::asio::awaitable<void> storeResult(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// The same on the caller's io_context, for a result that holds what belongs to it (a daemon
// connection, say) and is used after the run. (co_spawn's own result passing needs a
// default-constructible value, which Result is not: the value goes through an optional.)
template <class T>
T runBlocking(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, detail::storeResult(std::move(task), &out), [&error](std::exception_ptr e) { error = e; });
  ioc.restart();
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

template <class T>
T runBlocking(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  return runBlocking(ioc, std::move(task));
}

}  // namespace skiff
