#include "cli/job_wait.hpp"

#include <algorithm>
#include <thread>

#include "base/http_api.hpp"
#include "base/wire_texts.hpp"

namespace skiff::cli {
namespace {

// The pause before the next poll: 1 s at first, growing to 5 s, so a short job ends soon
// after it finishes and an hour-long one costs about a thousand requests.
std::chrono::milliseconds nextPause(std::chrono::milliseconds pause) {
  return std::min(pause * 3 / 2, std::chrono::milliseconds(5000));
}

}  // namespace

Result<JobState> jobStateOf(const Answer& answer) {
  std::optional<api::JobState> state = api::jobStateOf(answer.status);
  if (!state) return fail(wire::cliUnexpectedAnswer(answer.status));
  if (*state != api::JobState::failed) return JobState{*state, {}};
  // The body is the failure's text and one line feed.
  std::string text = answer.body;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return JobState{*state, std::move(text)};
}

Result<JobState> queryJob(const ServiceUrl& service, const std::string& id, std::chrono::seconds timeout) {
  auto answer = callService(service, Call{api::get, api::jobPath, "", id}, timeout);
  if (!answer) return answer.failure();
  return jobStateOf(*answer);
}

Result<JobState> waitForJob(const ServiceUrl& service, const std::string& id, std::chrono::seconds timeout,
                            const std::function<void(std::chrono::seconds waited)>& progress) {
  auto start = std::chrono::steady_clock::now();
  auto lastAnswer = start;
  std::chrono::milliseconds pause(1000);
  for (;;) {
    auto answer = callService(service, Call{api::get, api::jobPath, "", id}, timeout);
    auto now = std::chrono::steady_clock::now();
    if (answer) {
      auto state = jobStateOf(*answer);
      if (!state || state->kind != JobState::Kind::running) return state;
      lastAnswer = now;
    } else if (now - lastAnswer >= timeout) {
      return answer.failure();
    }
    // Without an answer, the poll goes on for up to `timeout`: a service that restarts
    // comes back in a moment, and then tells whether it still knows the job.
    progress(std::chrono::duration_cast<std::chrono::seconds>(now - start));
    std::this_thread::sleep_for(pause);
    pause = nextPause(pause);
  }
}

}  // namespace skiff::cli
