#pragma once
// Why a job is asked to end before its steps are done: a cancel request, its deadline, or
// the service shutting down. Asked from any thread; the first reason wins. Once the job's
// steps are over the request is closed, and asking then tells that the job has ended.

#include <atomic>
#include <functional>
#include <mutex>

namespace skiff::jobs {

enum class StopReason { none, cancelled, timedOut, shuttingDown };

class StopRequest {
 public:
  enum class Asked { now, before, ended };

  // Asks the job to end for `why`; `wake`, when set, is called (once) with the first ask.
  Asked ask(StopReason why);
  // Called with the first ask, or at once when the job was already asked; replaced by a
  // later call, dropped by close().
  void onAsk(std::function<void()> wake);
  // The steps are over: from now on asking answers `ended`. Gives the reason asked before.
  StopReason close();
  // The job's names are about to be linked: unless a stop was asked already (its reason is
  // given, and the request stays open), the request closes now, as close() does.
  StopReason seal();

  StopReason reason() const;
  // True from the first ask on: for work that watches a flag instead of being cancelled.
  const std::atomic<bool>& asked() const { return asked_; }

 private:
  mutable std::mutex mutex_;
  StopReason reason_ = StopReason::none;
  bool closed_ = false;
  std::function<void()> wake_;
  std::atomic<bool> asked_{false};
};

}  // namespace skiff::jobs
