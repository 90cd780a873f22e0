#pragma once
// What the cases that run the skiff binary share: a run of the client judged by its exit
// status and streams, a look at its JSON and at a copy's state, and the suite's fixture of
// one skiffd and one source container.

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "../support/container_state.hpp"
#include "../support/source_suite.hpp"

namespace skiff::cli::test {

using skiff::test::containerState;

struct ClientRun {
  int exit = -2;
  std::string out, err;
};

// Runs the client with exactly `env` as its environment; its standard streams go to files,
// so neither is a terminal.
ClientRun runClient(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
              std::chrono::seconds limit = std::chrono::seconds(240));

boost::json::object parseObject(const std::string& text);

// A string field of the client's JSON; "<none>" when absent or not a string.
std::string field(const boost::json::object& o, const char* key);

std::string url(unsigned short port);

// Waits (generously) until `done` holds; whether it did.
template <class Condition>
bool waitUntil(Condition done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// One skiffd and one source container holding one file, for all the cases of the suite.
class Client : public skiff::test::SourceSuite {
 protected:
  // Beside the plain file, names a script would trip on: a leading dash, a blank.
  static void SetUpTestSuite() {
    setUpSource("skt-cli-", "mkdir -p /d && printf 'one\\n' > /d/one && printf two > /d/-two && printf three > '/d/a b'",
                With::sharedService);
  }

  static std::string serviceUrl() { return url(service_->port()); }
};

}  // namespace skiff::cli::test
