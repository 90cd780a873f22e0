/*
 * Sends a DELETE with the job's id and sorts the answer by its HTTP status. askCancel does this as
 * a coroutine for a caller with its own executor, cancelJob runs that coroutine to its end for one
 * without, and the sorting in cancelAnswerOf does no I/O.
 */
#include "cli/job_cancel.hpp"

#include "base/http_api.hpp"
#include "base/run_blocking.hpp"
#include "cli/texts.hpp"

namespace skiff::cli {

Result<CancelAnswer> cancelAnswerOf(const std::string& id, const Answer& answer) {
  switch (answer.status) {
    case api::jobCancelAccepted: return CancelAnswer{CancelAnswer::Kind::accepted, {}};
    case api::jobAlreadyEnded: {
      // The body is the service's text and one line feed.
      std::string text = answer.body;
      // Takes off one line feed at most: "done\n\n" keeps one, and an empty body gives an empty
      // reason.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      return CancelAnswer{CancelAnswer::Kind::ended, std::move(text)};
    }
    case api::cancelUnknownJob: return CancelAnswer{CancelAnswer::Kind::unknown, texts::unknownJob(id)};
    default: return fail(texts::unexpectedAnswer(answer.status));
  }
}

boost::asio::awaitable<Result<CancelAnswer>> askCancel(ServiceUrl service, std::string id, std::chrono::seconds timeout) {
  // Built apart from the co_await: g++ 12 destroys some temporaries in one twice.
  Call cancel{api::del, api::jobPath, "", id, nullptr};
  auto answer = co_await askService(service, std::move(cancel), timeout);
  // No answer at all is a failure, kept apart from a refusal, which is a CancelAnswer.
  if (!answer) co_return answer.failure();
  co_return cancelAnswerOf(id, *answer);
}

Result<CancelAnswer> cancelJob(const ServiceUrl& service, const std::string& id, std::chrono::seconds timeout) {
  return runBlocking(askCancel(service, id, timeout));
}

}  // namespace skiff::cli
