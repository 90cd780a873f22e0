#pragma once
// Reaching the lab daemon from the client tests: over its Unix socket or over HTTPS.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include "lxdclient/server.hpp"
#include "../support/lab.hpp"

namespace skiff::lxdclient::test {

template <class T>
boost::asio::awaitable<void> storeResult(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs one coroutine to its end on a private io_context. (co_spawn of Boost 1.81 needs a
// default-constructible result, which Result is not: the value goes through an optional.)
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, storeResult(std::move(task), &out), [&error](std::exception_ptr e) { error = e; });
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

enum class Via { unixSocket, https };

inline std::string viaName(const ::testing::TestParamInfo<Via>& info) {
  return info.param == Via::unixSocket ? "Unix" : "Https";
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of a JSON string, empty for anything else.
inline std::string textOf(const boost::json::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

inline ConnectionArgs labArgs(Via via) {
  ConnectionArgs args;
  if (via == Via::unixSocket) {
    args.unixSocket = skiff::test::lxdSocket();
    return args;
  }
  const std::string dir = skiff::test::labDir();
  args.httpsHost = "127.0.0.1";
  args.httpsPort = "8443";
  args.tls.clientCert = readText(dir + "/client.crt");
  args.tls.clientKey = readText(dir + "/client.key");
  args.tls.serverCert = readText(dir + "/server.crt");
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

}  // namespace skiff::lxdclient::test
