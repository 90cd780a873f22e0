// The command line of skiff, down to the JSON job it posts: one table, no processes.

#include <gtest/gtest.h>

#include "cli/arguments.hpp"
#include "cli/job_body.hpp"

namespace skiff::cli::test {
namespace {

// One line that says everything an invocation decides.
std::string describe(const Invocation& inv) {
  // Help and version return at once, so their rows carry no service part. The other actions go on
  // to the service, then to the options that differ from their defaults.
  std::string out;
  switch (inv.action) {
    case Action::help: return "help " + inv.helpTopic;
    case Action::version: return "version";
    case Action::backup: out = "backup " + jobBody(inv); break;
    case Action::status: out = "status " + inv.id; break;
    case Action::list: out = "list"; break;
    case Action::cancel: out = "cancel " + inv.id; break;
  }
  out += " @" + inv.service.host + "|" + inv.service.port + "|" + inv.service.basePath;
  if (inv.json) out += " json";
  // The defaults, 30 seconds here and 300 for retryFor below, are written out on purpose of
  // comparison: if the parser's default changed, every row for a service action without the flag
  // would gain a " timeout=" and fail. The price is that an explicit "--timeout 30" looks the same
  // as no flag.
  if (inv.timeout != std::chrono::seconds(30)) out += " timeout=" + std::to_string(inv.timeout.count());
  // At most one of the two shows. The rows that give both flags expect print0, whichever comes
  // first.
  if (inv.printFiles == Invocation::FileList::lines) out += " print-files";
  if (inv.printFiles == Invocation::FileList::nulls) out += " print0";
  if (inv.retryFor != std::chrono::seconds(300)) out += " retry-for=" + std::to_string(inv.retryFor.count());
  return out;
}

// An absent skiffUrl means the variable is not set, which differs from one set to an empty text;
// the rows expect the default service for both.
struct Case {
  std::vector<std::string> args;
  std::optional<std::string> skiffUrl;  // SKIFF_URL
  std::string expected;                 // describe(), or "error: " and the usage error's text
};

// What describe() appends for the default service with an empty base path. Its leading space is
// part of the comparison.
const std::string local = " @localhost|8080|";

TEST(Arguments, Table) {
  // Expected texts are compared whole, so the order of the JSON members and the lack of spaces
  // count too. In the second backup row "--env K=V" and then "--env=K=W" leave "K":"W", the later
  // value, while "E=" is a valid empty value. Its profiles replace "default" instead of adding to
  // it, and the "--json" after the first "--" belongs to the command, so no " json" follows. Zero
  // is accepted for --retry-for but refused for --timeout. Help outranks a missing container name,
  // yet an unknown flag after -h is still an error.
  const Case cases[] = {
      // backup: the job body, flags before or after the name, the command taken whole after --
      {{"backup", "web1", "--", "sh", "-c", "ls /srv"}, {},
       R"(backup {"Name":"web1","Command":["sh","-c","ls /srv"],"Profiles":["default"],"Ephemeral":false,"Environment":{}})" + local},
      {{"backup", "-e", "-p", "a", "--profile=-b", "--env", "K=V", "web1", "--env=K=W", "--env", "E=", "--", "ls",
        "--json", "--", "-p"}, {},
       R"(backup {"Name":"web1","Command":["ls","--json","--","-p"],"Profiles":["a","-b"],"Ephemeral":true,"Environment":{"K":"W","E":""}})" + local},
      {{"--json", "backup", "web1", "--timeout", "5", "--", "x"}, {},
       R"(backup {"Name":"web1","Command":["x"],"Profiles":["default"],"Ephemeral":false,"Environment":{}})" + local + " json timeout=5"},
      {{"backup", "web1"}, {}, "error: missing command: give it after --"},
      {{"backup", "web1", "--"}, {}, "error: missing command: give it after --"},
      {{"backup", "--", "ls"}, {}, "error: missing container name"},
      {{"backup", "", "--", "ls"}, {}, "error: missing container name"},
      {{"backup", "web1", "extra", "--", "ls"}, {}, "error: too many arguments: extra"},
      {{"backup", "web1", "--env", "=V", "--", "ls"}, {}, "error: invalid --env (want KEY=VALUE): =V"},
      {{"backup", "web1", "--env", "KV", "--", "ls"}, {}, "error: invalid --env (want KEY=VALUE): KV"},
      {{"backup", "web1", "--profile"}, {}, "error: flag needs an argument: --profile"},
      {{"backup", "web1", "--ephemeral=yes", "--", "ls"}, {}, "error: unknown flag: --ephemeral=yes"},
      // the landed names on stdout, and how long a wait outlasts a silent service
      {{"backup", "web1", "--print-files", "--retry-for", "0", "--", "x"}, {},
       R"(backup {"Name":"web1","Command":["x"],"Profiles":["default"],"Ephemeral":false,"Environment":{}})" + local + " print-files retry-for=0"},
      {{"backup", "web1", "-0", "--print-files", "--retry-for=600", "--", "x"}, {},
       R"(backup {"Name":"web1","Command":["x"],"Profiles":["default"],"Ephemeral":false,"Environment":{}})" + local + " print0 retry-for=600"},
      {{"backup", "web1", "--print-files", "--print0", "--", "x"}, {},
       R"(backup {"Name":"web1","Command":["x"],"Profiles":["default"],"Ephemeral":false,"Environment":{}})" + local + " print0"},
      {{"backup", "web1", "--json", "--print0", "--", "x"}, {}, "error: --print-files and --print0 print on standard output: not with --json"},
      {{"backup", "web1", "--retry-for", "-1", "--", "x"}, {}, "error: invalid --retry-for (want whole seconds, 0 or more): -1"},
      {{"backup", "web1", "--retry-for", "5m", "--", "x"}, {}, "error: invalid --retry-for (want whole seconds, 0 or more): 5m"},
      {{"status", "a", "--print-files"}, {}, "error: flag not valid for this command: --print-files"},
      // status and list
      {{"status", "0123456789abcdef"}, {}, "status 0123456789abcdef" + local},
      {{"status"}, {}, "error: missing job id"},
      {{"status", "a", "b"}, {}, "error: too many arguments: b"},
      {{"status", "a", "--ephemeral"}, {}, "error: flag not valid for this command: --ephemeral"},
      {{"list", "--json"}, {}, "list" + local + " json"},
      {{"list", "--", "x"}, {}, "error: too many arguments: --"},
      {{"list", "--bogus"}, {}, "error: unknown flag: --bogus"},
      {{"list", "--timeout", "0"}, {}, "error: invalid --timeout (want whole seconds above 0): 0"},
      {{"list", "--timeout", "5s"}, {}, "error: invalid --timeout (want whole seconds above 0): 5s"},
      {{"cancel", "0123456789abcdef", "--json"}, {}, "cancel 0123456789abcdef" + local + " json"},
      {{"cancel"}, {}, "error: missing job id"},
      {{"cancel", "a", "b"}, {}, "error: too many arguments: b"},
      {{"cancel", "a", "-e"}, {}, "error: flag not valid for this command: --ephemeral"},
      {{"cancel", "--", "a"}, {}, "error: too many arguments: --"},
      {{"frobnicate"}, {}, "error: unknown command: frobnicate"},
      // help and version come before any other check
      {{}, {}, "help "},
      {{"--version"}, {}, "version"},
      {{"help", "backup"}, {}, "help backup"},
      {{"cancel", "--help"}, {}, "help cancel"},
      {{"backup", "--help"}, {}, "help backup"},
      {{"list", "-h", "--bogus-after-help"}, {}, "error: unknown flag: --bogus-after-help"},
      // the service: --url over SKIFF_URL over the default
      {{"list"}, "http://10.0.0.1:9000/", "list @10.0.0.1|9000|"},
      {{"list"}, "", "list" + local},
      {{"list", "--url", "http://[::1]:81/skiff/"}, "http://10.0.0.1:9000", "list @::1|81|/skiff"},
      {{"list", "--url", "http://backup.example"}, {}, "list @backup.example|80|"},
      {{"list", "--url", "https://backup.example"}, {}, "error: invalid service URL (want http://HOST[:PORT]): https://backup.example"},
      {{"list"}, "localhost:8080", "error: invalid service URL (want http://HOST[:PORT]): localhost:8080"},
      {{"list", "--url", "http://h:0"}, {}, "error: invalid service URL (want http://HOST[:PORT]): http://h:0"},
  };
  for (const Case& c : cases) {
    // Brackets make empty arguments and those with spaces visible: {"backup", "", "--", "ls"} is
    // shown as "[backup] [] [--] [ls] ".
    std::string shown;
    for (auto& a : c.args) shown += "[" + a + "] ";
    // The trace lasts until the end of this round, so a mismatch is reported with the arguments of
    // its own row.
    SCOPED_TRACE(shown);
    auto parsed = parseArguments(c.args, c.skiffUrl);
    // Failures become text with an "error: " prefix, so one comparison covers good and bad command
    // lines. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(parsed ? describe(*parsed) : "error: " + parsed.failure().text, c.expected);
  }
}

}  // namespace
}  // namespace skiff::cli::test
