#pragma once
// Whether a pull has been asked to stop: a read-only view that each way of moving files polls
// between chunks and while it waits, on whatever thread it runs. It never says why: whoever
// asked knows, and reports that.

#include <atomic>

namespace skiff::files {

class StopView {
 public:
  StopView() = default;  // never stops
  explicit StopView(const std::atomic<bool>& asked) : asked_(&asked) {}

  // This view, stopped also once `also` turns true (which must outlive it).
  StopView orWhen(const std::atomic<bool>& also) const {
    StopView both = *this;
    both.also_ = &also;
    return both;
  }

  // Once true, true for good.
  bool stopped() const {
    return (asked_ && asked_->load(std::memory_order_acquire)) || (also_ && also_->load(std::memory_order_acquire));
  }

 private:
  const std::atomic<bool>* asked_ = nullptr;
  const std::atomic<bool>* also_ = nullptr;
};

}  // namespace skiff::files
