#include "cli/job_wait.hpp"
#include "base/gcc_false_positives.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/http_api.hpp"
#include "cli/texts.hpp"

namespace skiff::cli {
namespace {

namespace asio = boost::asio;

// Ends a wait that was cancelled while a request was out, before its answer is acted on.
asio::awaitable<void> stopIfCancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// The pause before the next poll: 1 s at first, growing to 5 s, so a short job ends soon
// after it finishes and an hour-long one costs about a thousand requests.
std::chrono::milliseconds nextPause(std::chrono::milliseconds pause) {
  return std::min(pause * 3 / 2, std::chrono::milliseconds(5000));
}

// {"files":[...]}: the names exactly as their bytes came, UTF-8 or not.
Result<std::vector<std::string>> landedNames(const std::string& body) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec, {}, options);
  const boost::json::value* list = ec || !parsed.is_object() ? nullptr : parsed.get_object().if_contains(api::landedNamesMember);
  if (!list || !list->is_array()) return fail(texts::notAFileList);
  std::vector<std::string> names;
  names.reserve(list->get_array().size());
  for (const auto& name : list->get_array()) {
    if (!name.is_string()) return fail(texts::notAFileList);
    names.emplace_back(name.get_string());
  }
  return names;
}

// The service is down, restarting or on its way down: it may answer in a moment.
constexpr int shuttingDownStatus = 503;

}  // namespace

Call jobQuery(const std::string& id) { return Call{api::get, api::jobPath, "", id, api::landedNamesType}; }

Result<JobState> jobStateOf(const Answer& answer) {
  std::optional<api::JobState> state = api::jobStateOf(answer.status);
  if (!state) return fail(texts::unexpectedAnswer(answer.status));
  if (*state == api::JobState::finished && !answer.body.empty()) {
    auto names = landedNames(answer.body);
    if (!names) return names.failure();
    return JobState{*state, {}, std::move(names.value())};
  }
  if (*state != api::JobState::failed) return JobState{*state, {}};
  // The body is the failure's text and one line feed.
  std::string text = answer.body;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return JobState{*state, std::move(text)};
}

Result<JobState> queryJob(const ServiceUrl& service, const std::string& id, std::chrono::seconds timeout) {
  auto answer = callService(service, jobQuery(id), timeout);
  if (!answer) return answer.failure();
  return jobStateOf(*answer);
}

SKIFF_GCC_FRAME_DELETE_WARNING_OFF
asio::awaitable<Result<JobState>> waitForJob(ServiceUrl service, std::string id, std::chrono::seconds timeout,
                                             std::chrono::seconds retryFor,
                                             std::function<void(std::chrono::seconds waited)> progress) {
  asio::steady_timer pauseTimer(co_await asio::this_coro::executor);
  auto start = std::chrono::steady_clock::now();
  auto lastAnswer = start;
  std::chrono::milliseconds pause(1000);
  for (;;) {
    // Built apart from the co_await: g++ 12 destroys some temporaries in one twice.
    Call poll = jobQuery(id);
    auto answer = co_await askService(service, std::move(poll), timeout);
    co_await stopIfCancelled();
    auto now = std::chrono::steady_clock::now();
    if (answer && answer->status != shuttingDownStatus) {
      auto state = jobStateOf(*answer);
      if (!state || state->kind != JobState::Kind::running) co_return state;
      lastAnswer = now;
    } else if (now - lastAnswer >= retryFor) {
      if (!answer) co_return answer.failure();
      co_return fail(texts::unexpectedAnswer(answer->status));
    }
    // Without an answer the polls go on: a service that restarts comes back in a moment,
    // and then tells the outcome it kept, or that it no longer knows the job.
    progress(std::chrono::duration_cast<std::chrono::seconds>(now - start));
    pauseTimer.expires_after(pause);
    co_await pauseTimer.async_wait(asio::use_awaitable);  // throws when cancelled
    pause = nextPause(pause);
  }
}
SKIFF_GCC_WARNING_ON

}  // namespace skiff::cli
