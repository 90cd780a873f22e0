#pragma once
// What the ways of moving a pull's files share (the per-file pull, the stream, and any way
// beside them): the pull's state, and the rules its tasks keep about failing and cancelling.

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/result.hpp"
#include "files/disk_pool.hpp"
#include "files/landing.hpp"
#include "files/manifest.hpp"
#include "files/pull_settings.hpp"
#include "logging/entry.hpp"
#include "lxd/server.hpp"

namespace skiff::files {

// How a pull cut short fails: the service is shutting down, or the job was cancelled.
Failure stoppedFailure();
Failure cancelledFailure();

// Whether the task this runs in has been cancelled. The pull's tasks do not throw on a
// cancellation (see pullFiles): they look here between chunks and steps.
boost::asio::awaitable<bool> cancelledHere();

// Every task the pull spawns on its own executor runs through this: a cancellation never
// throws out of it, and the task ends with the value that says why. (Its steps on the disk
// threads go through onDisk and are never cancelled.)
template <class T>
boost::asio::awaitable<T> shielded(boost::asio::awaitable<T> task) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(task);
}

// A file given up because another one failed first. Its worker drops it: the pull reports
// the failure that ended it, once.
Failure abandoned();

// The tasks of a pull give their failures as values; an exception out of one is a bug,
// and goes on to the job's last-resort catch.
void rethrowBug(const std::exception_ptr& exception);

// The first failure's line: the message is empty, the failure is its "error" field.
Failure logged(const logging::Entry& at, Failure failure);

// What the workers of one pull share; they all run on the pull's executor, one at a time.
struct Pull {
  Pull(std::shared_ptr<lxd::Server> server, logging::Entry log, std::string container,
       std::vector<std::string_view> sources, std::string targetPath, std::string jobId, DiskPool& disk,
       PullCounters counters)
      : server(std::move(server)), log(std::move(log)), container(std::move(container)),
        sources(std::move(sources)), landing(std::move(targetPath), std::move(jobId)), disk(disk),
        counters(counters) {}

  logging::Entry fileLog(std::size_t index, const std::string& finalPath) const {
    return log.with({{"filename", std::string(sources[index])}, {"destFilename", finalPath}});
  }
  // The service is shutting down, or the job was cancelled.
  bool stopped() const { return cancelled || (stopping && stopping->load()); }
  Failure stoppedWhy() const { return cancelled ? cancelledFailure() : stoppedFailure(); }

  std::shared_ptr<lxd::Server> server;
  logging::Entry log;
  std::string container;
  std::vector<std::string_view> sources;
  Landing landing;  // index i is sources[i]; the manifest, if any, comes last
  DiskPool& disk;
  PullCounters counters;
  const std::atomic<bool>* stopping = nullptr;
  std::string manifestName;     // empty: no manifest
  std::size_t manifestIndex = 0;
  std::vector<Sha256> digests;  // by index, when there is a manifest
  std::vector<std::size_t> pending;  // the indices the per-file pull fetches, in order
  std::size_t next = 0;              // into pending
  // Set by the worker whose file failed first: the others drop their files at the next chunk.
  // (Read by a body seat's thread too.)
  std::atomic<bool> failed{false};
  // Set by whichever task of the pull first sees the job's cancellation.
  bool cancelled = false;
};

}  // namespace skiff::files
