/*
 * Starts a program with a chosen environment, standard streams, user and descriptor limit, and
 * collects its exit status. The constructor forks and executes; running() polls without blocking
 * and keeps the status in status_, on which waitExit and the destructor rely. runForked covers the
 * case where the child is a copy of the test itself, and freePort finds a port to hand to a
 * server.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace skiff::test {
namespace {

int exitStatus(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const Options& options) {
  // Everything the child needs is prepared before fork: the child only calls
  // async-signal-safe functions.
  std::vector<std::string> envText;
  if (options.overThisEnvironment) {
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // With PATH in `env`, an inherited "PATH=/bin" is dropped here, so the child does not get
      // the name twice.
      if (!options.env.count(entry.substr(0, entry.find('=')))) envText.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : options.env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer into envText, which must not change after this: a reallocation would leave
  // them dangling.
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);

  // The dup2 copies made in the child do not inherit close-on-exec, so they survive execve while
  // this descriptor goes away.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) throw std::runtime_error("cannot open /dev/null");
  const int out = options.stdoutFd >= 0 ? options.stdoutFd : null;
  const int err = options.stderrFd >= 0 ? options.stderrFd : null;
  const rlimit descriptors{options.descriptorLimit.value_or(0), options.descriptorLimit.value_or(0)};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Lowering a limit needs no privilege, so it can follow the change of user. A failed step
    // shows up as exit status 127.
    if (options.uid && ::setuid(*options.uid) != 0) ::_exit(127);
    if (options.descriptorLimit && ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(null);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::running() {
  if (status_) return false;
  int st = 0;
  // A child can be reaped only once, which is why status_ is looked at first and filled as soon as
  // waitpid delivers.
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
  status_ = exitStatus(st);
  return false;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return status_;
}

int runForked(const std::function<void()>& body) {
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // The copy leaves through _exit, so exit handlers and buffered output inherited from the
    // parent do not run twice.
    body();
    ::_exit(0);
  }
  int st = 0;
  if (::waitpid(child, &st, 0) != child) throw std::runtime_error("waitpid failed");
  return exitStatus(st);
}

unsigned short freePort() {
  boost::asio::io_context ioc;
  // Port 0 lets the kernel choose. The acceptor closes on return, so the number is free but not
  // reserved.
  boost::asio::ip::tcp::acceptor acceptor(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace skiff::test
