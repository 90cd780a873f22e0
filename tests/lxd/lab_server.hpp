#pragma once
// Reaching the lab daemon from the client tests: over its Unix socket or over HTTPS.

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include "base/gcc_false_positives.hpp"
#include "base/run_blocking.hpp"
#include "lxd/server.hpp"
#include "../support/lab.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::lxd::test {

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runBlocking(std::move(task));
}

enum class Via { unixSocket, https };

inline const char* viaText(Via via) { return via == Via::unixSocket ? "Unix" : "Https"; }
inline std::string viaName(const ::testing::TestParamInfo<Via>& info) { return viaText(info.param); }
// Listings and failures show the transport by name, not as bytes.
inline void PrintTo(Via via, std::ostream* os) { *os << viaText(via); }

// The text of a JSON string, empty for anything else.
inline std::string textOf(const boost::json::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

inline ConnectionArgs labArgs(Via via) {
  ConnectionArgs args;
  if (via == Via::unixSocket) {
    args.unixSocket = skiff::test::lxdSocket();
    return args;
  }
  const std::string dir = skiff::test::labDir();
  args.httpsHost = skiff::test::lxdHttpsHost();
  args.httpsPort = skiff::test::lxdHttpsPort();
  args.tls.clientCert = skiff::test::readFile(dir + "/client.crt");
  args.tls.clientKey = skiff::test::readFile(dir + "/client.key");
  args.tls.serverCert = skiff::test::readFile(dir + "/server.crt");
  return args;
}

inline std::shared_ptr<Server> connectOrFail(ConnectionArgs args) {
  auto server = run(Server::connect(std::move(args)));
  if (!server) {
    ADD_FAILURE() << "connect: " << server.failure().text;
    return nullptr;
  }
  return *server;
}

// A fixture run once per transport, with a server connected the way the parameter says.
class OverBothTransports : public ::testing::TestWithParam<Via> {
 protected:
  void SetUp() override {
    server_ = connectOrFail(labArgs(GetParam()));
    ASSERT_TRUE(server_);
  }
  std::shared_ptr<Server> server_;
};

inline boost::asio::awaitable<Result<Operation>> runAndWait(std::shared_ptr<Server> server, Result<Operation> started) {
  if (!started) co_return started.failure();
  co_return co_await server->waitOperation(started->id);
}

struct ExecOutcome {
  Result<FollowedExec> finished = fail("not run");
  std::string out;
  std::string err;
  ExecOutputFiles files;
};

// exec, following its recorded output to the end, and deleting it: the way the service runs a
// command. The limits default to none that a test reaches; `outPause`, slept per chunk of
// standard output, makes a slow reader. (Plain numbers: g++ 12 frees a braced temporary
// coroutine argument twice.)
SKIFF_GCC_FRAME_DELETE_WARNING_OFF
inline boost::asio::awaitable<ExecOutcome> execAndRead(std::shared_ptr<Server> server, std::string name,
                                                      std::vector<std::string> command,
                                                      std::uint64_t outLimit = std::uint64_t{1} << 40,
                                                      std::uint64_t errLimit = std::uint64_t{1} << 40,
                                                      std::chrono::milliseconds outPause = std::chrono::milliseconds(0)) {
  const ExecOutputLimits limits{outLimit, errLimit};
  ExecOutcome outcome;
  ExecRequest request;
  request.command = std::move(command);
  auto started = co_await server->execContainer(name, std::move(request));
  if (!started) {
    outcome.finished = started.failure();
    co_return outcome;
  }
  outcome.files = execOutputFiles(name, started->id);
  Sink out = [&outcome, outPause](std::string_view chunk) {
    if (outPause.count() > 0) std::this_thread::sleep_for(outPause);
    outcome.out.append(chunk);
  };
  Sink err = [&outcome](std::string_view chunk) { outcome.err.append(chunk); };
  outcome.finished = co_await server->followExec(std::move(*started), outcome.files, limits, std::move(out), std::move(err));
  co_await server->deleteExecOutput(outcome.files);
  co_return outcome;
}
SKIFF_GCC_WARNING_ON

// What reading one container file gave, step by step.
struct FileRead {
  Result<void> got = fail("not run");
  std::string type;
  unsigned mode = 0;
  bool bodyEmpty = true;
  Result<void> read = fail("not run");  // reading the body to its end
  std::string content;
};

// Reads a file as the file pull does: into the caller's buffer of `bufferSize`, to the end.
inline boost::asio::awaitable<FileRead> readContainerFile(std::shared_ptr<Server> server, std::string name,
                                                          std::string path, std::size_t bufferSize) {
  FileRead outcome;
  auto file = co_await server->getContainerFile(std::move(name), std::move(path));
  if (!file) {
    outcome.got = file.failure();
    co_return outcome;
  }
  outcome.got = Result<void>{};
  outcome.type = file->type;
  outcome.mode = file->mode;
  outcome.bodyEmpty = file->body.empty();
  std::vector<char> buffer(bufferSize);
  for (;;) {
    auto n = co_await file->body.readSome(boost::asio::buffer(buffer));
    if (!n) {
      outcome.read = n.failure();
      co_return outcome;
    }
    if (*n == 0) break;
    outcome.content.append(buffer.data(), *n);
  }
  outcome.read = Result<void>{};
  co_return outcome;
}

inline std::string numberedLines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::to_string(i) + "\n";
  return text;
}

}  // namespace skiff::lxd::test
