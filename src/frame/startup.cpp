#include "frame/startup.hpp"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "frame/handler.hpp"
#include "frame/http_server.hpp"
#include "frame/io_pool.hpp"
#include "frame/service_manager.hpp"
#include "frame/shutdown.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/landing.hpp"
#include "jobs/registry.hpp"
#include "jobs/pipeline.hpp"
#include "logging/entry.hpp"
#include "logging/logger.hpp"
#include "lxd/client.hpp"
#include "base/wire_texts.hpp"

namespace skiff::frame {
namespace {

constexpr const char* journalSocket = "/run/systemd/journal/socket";

// A job holds two descriptors per file it pulls, and every connection one: the soft
// limit (often 1024) would be the first thing to run out.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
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

}  // namespace

void runService() {
  raiseDescriptorLimit();
  // A log write to a standard error whose reader has gone must fail, not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. The LXD connection; its failures are fatal lines of its own.
  lxd::Client client = lxd::initClient();

  // 2. The registry, whose sweeping task runs from here on. Pipelines need the
  // destination, which is read later: they share this context, completed before the first
  // request can come.
  IoPool pool(threadCount());
  auto mainExecutor = pool.main().get_executor();
  jobs::PipelineContext pipelineContext{client, ""};
  logging::Logger serviceLogger(logging::Level::info);
  jobs::Registry registry(serviceLogger);
  registry.startSweeping(mainExecutor);
  jobs::JobRunner runner(mainExecutor, pipelineContext);
  pool.startOthers();

  // 3, 4. The service logger: every level, and the journal when it is there.
  serviceLogger.setLevel(logging::Level::debug);
  if (journalPresent()) serviceLogger.attachJournal();
  logging::Entry log(serviceLogger);

  // 5, 6. Settings; an empty value counts as unset.
  std::string destination = env("FILE_DESTINATION");
  if (destination.empty()) log.fatal(wire::noDestination);
  pipelineContext.destination = destination;
  // Files a killed process was writing: never a backup, and in the way of nothing but space.
  if (std::size_t removed = jobs::removeLeftoverTemporaries(destination))
    log.info(wire::leftoversRemoved, {{"count", removed}, {"destination", destination}});
  std::string port = env("PORT");
  if (port.empty()) port = "8080";
  // Opt-in: one address instead of every local one.
  const std::string listenAddress = env("LISTEN_ADDRESS");

  // 7-9. Serve every path through the router and the one handler.
  log.info(wire::startingServer + port);
  Result<boost::asio::ip::tcp::acceptor> acceptor = listenTcp(pool.main(), listenAddress, port);
  if (!acceptor) log.fatal(acceptor.failure().text);
  Service service{jobs::Intake{client, registry, runner.starter()}, serviceLogger};
  auto stopAccepting =
      serve(std::move(acceptor.value()),
            [service](ResponseWriter& w, const IncomingRequest& r) { return handleRequest(service, w, r); },
            serviceLogger, [&pool] { return pool.next(); });
  handleTerminationSignals(pool.main(), std::move(stopAccepting), runner, log);
  notifyReady(log);
  pool.runMain();  // never returns: work guards keep the pool busy for the life of the process
  std::_Exit(1);
}

}  // namespace skiff::frame
