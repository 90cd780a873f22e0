#include "frame/io_pool.hpp"

namespace skiff::frame {
namespace {

void runForever(boost::asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // Completion handlers catch what escapes a task; this is the last guard.
    }
  }
}

}  // namespace

IoPool::IoPool(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    // A hint of 1: each context is run by one thread only.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

IoPool::~IoPool() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
}

boost::asio::any_io_executor IoPool::next() {
  unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

void IoPool::startOthers() {
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads_.emplace_back(runForever, std::ref(*contexts_[i]));
}

void IoPool::runMain() { runForever(main()); }

}  // namespace skiff::frame
