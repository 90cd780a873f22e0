/*
 * Gives a dropped admission back to its owner, and lets a coroutine await its insert's outcome.
 */
#include "jobs/admission.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace skiff::jobs {

namespace asio = boost::asio;

Admission::~Admission() {
  // Null after a move or handOver(), so one admission is abandoned at most once.
  if (owner_) owner_->abandon(*this);
}

asio::awaitable<std::optional<std::string>> Admission::stored() {
  if (!insert_) co_return std::nullopt;
  auto [ec, done] = co_await insert_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::optional<std::string>(ec.message());
  co_return done;
}

}  // namespace skiff::jobs
