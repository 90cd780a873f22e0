#include "frame/startup.hpp"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>

#include "frame/go_duration.hpp"
#include "frame/handler.hpp"
#include "frame/http_server.hpp"
#include "frame/io_pool.hpp"
#include "frame/listener.hpp"
#include "frame/metrics_endpoint.hpp"
#include "frame/runtime.hpp"
#include "frame/service_manager.hpp"
#include "frame/shutdown.hpp"
#include "files/disk_pool.hpp"
#include "files/landing.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/registry.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"
#include "lxd/client.hpp"
#include "base/wire_texts.hpp"

namespace skiff::frame {
namespace {

constexpr const char* journalSocket = "/run/systemd/journal/socket";

// A job holds two descriptors per file it pulls, and every connection one: the soft
// limit (often 1024) would be the first thing to run out. Gives the limit now in force.
rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : before;
}

// Descriptors the connection cap leaves to the rest: a job pulling 8 files holds about 20
// (files, its LXD connections, the command's streams), so 256 keep a dozen jobs going at
// the cap; half of a small limit.
constexpr rlim_t jobsReserve = 256;

std::size_t connectionCap(std::size_t wanted, rlim_t descriptorLimit) {
  if (descriptorLimit == RLIM_INFINITY) return wanted;
  rlim_t reserve = std::min(jobsReserve, descriptorLimit / 2);
  return std::min<std::size_t>(wanted, std::max<rlim_t>(descriptorLimit - reserve, 1));
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Only a path that is not there counts as no journal; any other failure to look still
// attaches the sink, which then reports its own failures line by line.
bool journalPresent() {
  struct stat st {};
  return ::stat(journalSocket, &st) == 0 || errno != ENOENT;
}

// One thread per core, at least two: requests and jobs are coroutines and never block a
// thread for long, so more threads would only add switching; two keep one slow handler
// step (a large log write, a JSON encoding of many ids) from holding up everyone else.
unsigned threadCount() { return std::max(2u, std::thread::hardware_concurrency()); }

// A whole number from `low` to `high` in the variable `name`, or `fallback` when it is unset
// or empty; anything else ends the process.
std::size_t numberSetting(const logging::Entry& log, const char* name, std::size_t fallback, std::size_t low,
                          std::size_t high) {
  std::string text = env(name);
  if (text.empty()) return fallback;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    log.fatal(wire::badSetting, {{"name", name}, {"value", text}, {"range", wire::settingRange(low, high)}});
  return value;
}

std::chrono::seconds secondsSetting(const logging::Entry& log, const char* name, std::chrono::seconds fallback) {
  constexpr std::size_t day = 24 * 60 * 60;
  return std::chrono::seconds(numberSetting(log, name, fallback.count(), 1, day));
}

ServerLimits limitsSetting(const logging::Entry& log, rlim_t descriptorLimit) {
  ServerLimits defaults;
  ServerLimits limits;
  std::size_t wanted = numberSetting(log, "MAX_CONNECTIONS", defaults.maxConnections, 1, 1'000'000);
  limits.header = secondsSetting(log, "HEADER_TIMEOUT", defaults.header);
  limits.body = secondsSetting(log, "BODY_TIMEOUT", defaults.body);
  limits.idle = secondsSetting(log, "IDLE_TIMEOUT", defaults.idle);
  limits.write = secondsSetting(log, "WRITE_TIMEOUT", defaults.write);
  limits.maxConnections = connectionCap(wanted, descriptorLimit);
  if (limits.maxConnections < wanted)
    log.info(wire::connectionCapLowered, {{"max_connections", limits.maxConnections},
                                             {"requested", wanted},
                                             {"descriptor_limit", static_cast<std::uint64_t>(descriptorLimit)}});
  return limits;
}

// Every setting, read and checked in this order: a fault ends the process with its line.
struct Settings {
  PipelineSettings pipeline;
  std::string port;
  ServerLimits limits;
  std::string metricsAddress;
  std::string listenAddress;
  std::string stateDirectory;
  std::size_t maxJobs = 0;
};

// MAX_JOBS' default. Each job in flight holds a full copy on the daemon and runs a command
// and a pull in it, work that the daemon's host spreads over its cores: 32 per core keeps a
// machine from taking in more copies than it can work on, and the floor keeps the hundred
// jobs at once that a nightly run of many containers sends taken on a small one too.
std::size_t defaultMaxJobs() { return std::max<std::size_t>(128, 32 * std::size_t{std::thread::hardware_concurrency()}); }

// Empty values count as unset.
Settings readSettings(const logging::Entry& log, rlim_t descriptorLimit) {
  Settings settings;
  settings.pipeline.destination = env("FILE_DESTINATION");
  const std::string& destination = settings.pipeline.destination;
  if (destination.empty()) log.fatal(wire::noDestination);
  // Temporaries of jobs that no process runs any more (their folder's lock is free): never a
  // backup. Removed as soon as the destination is known, before the later settings are checked.
  if (std::size_t removed = files::removeLeftoverTemporaries(destination))
    log.info(wire::leftoversRemoved, {{"count", removed}, {"destination", destination}});
  settings.port = env("PORT");
  if (settings.port.empty()) settings.port = "8080";
  settings.limits = limitsSetting(log, descriptorLimit);
  // Off unless set; a value that means neither is refused rather than guessed at.
  std::string manifest = env("MANIFEST");
  if (manifest != "" && manifest != "0" && manifest != "1") log.fatal(wire::manifestInvalid, {{"MANIFEST", manifest}});
  settings.pipeline.manifest = manifest == "1";
  // How the files travel; unset is the stream with its fallback.
  std::string pullMethod = env("PULL_METHOD");
  if (pullMethod == "" || pullMethod == "auto") settings.pipeline.pullMethod = files::PullMethod::automatic;
  else if (pullMethod == "stream") settings.pipeline.pullMethod = files::PullMethod::stream;
  else if (pullMethod == "files") settings.pipeline.pullMethod = files::PullMethod::files;
  else log.fatal(wire::pullMethodInvalid, {{"PULL_METHOD", pullMethod}});
  // How long a job may take from its acceptance; the text stays as given for its failure.
  if (std::string timeout = env("JOB_TIMEOUT"); !timeout.empty()) {
    auto parsed = parseGoDuration(timeout);
    if (!parsed || *parsed < std::chrono::seconds(1))
      log.fatal(wire::badSetting, {{"name", "JOB_TIMEOUT"}, {"value", timeout}, {"range", wire::jobTimeoutRange}});
    settings.pipeline.jobTimeout = *parsed;
    settings.pipeline.jobTimeoutText = timeout;
  }
  settings.metricsAddress = env("METRICS_ADDRESS");
  // Opt-in: one address instead of every local one.
  settings.listenAddress = env("LISTEN_ADDRESS");
  // Unset: jobs live in memory only, and a restart forgets them.
  settings.stateDirectory = env("STATE_DIRECTORY");
  // Jobs past their 202 and not yet ended; beyond it a POST is refused before any copy.
  settings.maxJobs = numberSetting(log, "MAX_JOBS", defaultMaxJobs(), 1, 1'000'000);
  return settings;
}

// The LXD client, or the fatal line of the step that failed (through the start-up logger:
// the service logger does not exist yet).
lxd::Client connectLxd() {
  auto client = lxd::connectClient();
  if (!client)
    logging::Entry(logging::startupLogger()).fatal(client.failure().message, {{"error", client.failure().cause}});
  return std::move(client).value();
}

// The store in STATE_DIRECTORY, locked for this process and owned by the registry, or its
// fatal line.
void openStore(const logging::Entry& log, const std::string& directory, jobs::Registry& registry) {
  if (auto fault = registry.openStore(directory)) {
    const char* causeKey = fault->message == std::string_view(wire::storeInUse) ? "pid" : "error";
    log.fatal(fault->message, {{fault->subjectKey, fault->subject}, {causeKey, fault->cause}});
  }
#ifdef SKIFF_FAULT_POINTS
  // Tests kill the process inside this pause: between a job's durable insert and its answer.
  std::size_t pause = numberSetting(log, "SKIFF_TEST_INSERT_PAUSE_MS", 0, 0, 600'000);
  registry.pauseAfterInsert(std::chrono::milliseconds(pause));
#endif
}

// Every few seconds, until `timer` is cancelled: the start time-out pushed on by more than the
// pause between two extensions.
boost::asio::awaitable<void> keepExtendingStart(boost::asio::steady_timer* timer, logging::Entry log) {
  for (;;) {
    notifyStillStarting(log, std::chrono::seconds(20));
    timer->expires_after(std::chrono::seconds(5));
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
  }
}

// Ends what the store shows running, on a context of its own: the service's do not run yet,
// and nothing listens until this is done.
void recover(const logging::Entry& log, jobs::Registry& registry, std::shared_ptr<lxd::Server> server,
             const std::string& destination) {
  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(ioc, registry.recover(server, destination, log), boost::asio::use_future);
  // While it works, the service manager's start time-out keeps being pushed on: a hundred
  // interrupted jobs may take longer than the unit gives a start.
  boost::asio::steady_timer extend(ioc);
  boost::asio::co_spawn(ioc, keepExtendingStart(&extend, log), boost::asio::detached);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  extend.cancel();
  ioc.run();
  jobs::Recovered counts;
  try {
    counts = done.get();
  } catch (const std::exception& e) {
    // A row the store cannot read back: the file is damaged past what opening it showed.
    log.fatal(wire::storeUnreadable, {{"file", registry.storeFile()}, {"error", e.what()}});
  }
  log.info(wire::storeRecovered, {{"file", registry.storeFile()},
                                  {"jobs", counts.jobs},
                                  {"interrupted", counts.interrupted},
                                  {"copies_stopped", counts.copiesStopped},
                                  {"copies_deleted", counts.copiesDeleted},
                                  {"names_removed", counts.namesRemoved},
                                  {"failed_writes", counts.failedWrites}});
}

}  // namespace

void runService() {
  rlim_t descriptorLimit = raiseDescriptorLimit();
  // A log write to a standard error whose reader has gone must fail, not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. The LXD connection; each failed step is a fatal line of its own.
  lxd::Client client = connectLxd();

  // 2. The registry; its sweeping task starts once it holds what the store held.
  IoPool pool(threadCount());
  auto mainExecutor = pool.main().get_executor();
  logging::Logger serviceLogger(logging::Level::info);
  jobs::Registry registry(serviceLogger);
  pool.startOthers();

  // 3, 4. The service logger: every level, and the journal when it is there.
  serviceLogger.setLevel(logging::Level::debug);
  if (journalPresent()) serviceLogger.attachJournal();
  logging::Entry log(serviceLogger);

  // 5, 6. Settings, then what lives as long as the process, built whole from them: no job
  // runs before the pipelines' context is complete.
  Settings settings = readSettings(log, descriptorLimit);
  registry.limitJobs(settings.maxJobs);
  if (!settings.stateDirectory.empty()) openStore(log, settings.stateDirectory, registry);
  Runtime runtime(std::move(client), std::move(settings.pipeline), registry);
  if (registry.stored()) recover(log, registry, runtime.client.server, runtime.pipeline.destination);
  // The first sweep now, not two hours on: a service restarted more often still sweeps.
  registry.startSweeping(mainExecutor);
  registry.payOwedStops(runtime.client.server, mainExecutor);
  jobs::JobRunner runner(mainExecutor, runtime.pipeline);

  // 7-9. Serve every path through the router and the one handler.
  log.info(wire::startingServer(settings.port));
  Result<boost::asio::ip::tcp::acceptor> acceptor = listenTcp(pool.main(), settings.listenAddress, settings.port);
  if (!acceptor) log.fatal(acceptor.failure().text);
  // A listener of its own, after the main one: its failure is fatal like the main one's.
  if (!settings.metricsAddress.empty()) {
    Result<boost::asio::ip::tcp::acceptor> metrics = listenMetrics(pool.main(), settings.metricsAddress);
    if (!metrics) log.fatal(metrics.failure().text);
    log.info(wire::servingMetrics(settings.metricsAddress));
    // A scraper or two: the same deadlines, and few seats out of the descriptor budget.
    ServerLimits metricsLimits = settings.limits;
    metricsLimits.maxConnections = std::min<std::size_t>(settings.limits.maxConnections, 16);
    serve(
        std::move(metrics.value()),
        [&runtime](ResponseWriter& w, const IncomingRequest& r) {
          return handleMetricsRequest(runtime.jobMetrics, runtime.httpStatus, w, r);
        },
        serviceLogger, [&pool] { return pool.next(); }, metricsLimits);
  }
  Service service{jobs::Intake{*runtime.client.server, registry, runner.starter(), runtime.jobMetrics}, serviceLogger,
                  runtime.httpStatus};
  auto stopAccepting =
      serve(std::move(acceptor.value()),
            [service](ResponseWriter& w, const IncomingRequest& r) { return handleRequest(service, w, r); },
            serviceLogger, [&pool] { return pool.next(); }, settings.limits);
  handleTerminationSignals(pool.main(), std::move(stopAccepting), runner, log);
  notifyReady(log);
  pool.runMain();  // never returns: work guards keep the pool busy for the life of the process
  std::_Exit(1);
}

}  // namespace skiff::frame
