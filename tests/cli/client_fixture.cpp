/*
 * Runs the client to its exit with both output streams captured in files, then reads them back;
 * JSON output goes through parseObject and then field, so a wrong shape fails a comparison.
 */
#include "client_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>


#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "../support/child_process.hpp"
#include "../support/lab.hpp"
#include "../support/temp_dir.hpp"

namespace skiff::cli::test {

namespace json = boost::json;
using skiff::test::readFile;
using skiff::test::TempDir;

ClientRun runClient(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              std::chrono::seconds limit) {
  TempDir streams("skiff-cli-");
  int out = ::open((streams / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ClientRun run;
  {
    skiff::test::ChildProcess::Options options;
    options.env = env;
    options.stdoutFd = out;
    options.stderrFd = err;
    options.args = args;
    skiff::test::ChildProcess client(SKIFF_CLIENT, options);
    // -3 marks a wait that gave no exit status, distinct from ClientRun's initial -2 and from real
    // exit statuses, 0 to 255.
    run.exit = client.waitExit(limit).value_or(-3);
  }
  ::close(out);
  ::close(err);
  run.out = readFile(streams / "out");
  run.err = readFile(streams / "err");
  return run;
}

json::object parseObject(const std::string& text) {
  json::value v = json::parse(text);
  return v.is_object() ? v.as_object() : json::object{};
}

std::string field(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "<none>";
}

std::string url(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }


}  // namespace skiff::cli::test
