/*
 * Starts a skiffd process in a folder of its own and talks to it over HTTP on the loopback
 * address, reading its stderr file to see what it logged. A request that fails comes back as
 * status 0, and the startup and outcome polling build on that. The proxy part stands between a
 * client and a Unix socket and forwards bytes both ways; stopping it cuts the open connections and
 * starting it again listens on the same path. Its threads share one State, which has to outlive
 * them.
 */
#include "skiffd_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include "../support/lab.hpp"

namespace skiff::jobs::test {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Opens a new connection for each call and turns any exception, such as a refused connection, into
// status 0, so callers can poll without catching anything.
Reply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                  const std::string& requestIdHeader) {
  Reply reply;
  try {
    boost::asio::io_context ioc;
    boost::beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!requestIdHeader.empty()) req.set("Request-Id", requestIdHeader);
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Allows a body of up to 2^26 = 67108864 bytes (64 MiB); a longer one makes the read throw and
    // so ends as status 0.
    parser.body_limit(std::uint64_t{1} << 26);
    http::read(stream, buffer, parser);
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    if (auto it = res.find("Request-Id"); it != res.end()) reply.requestId = std::string(it->value());
    reply.body = res.body();
  } catch (const std::exception&) {
    reply.status = 0;
  }
  return reply;
}

// Creates the folders before the process starts, since its environment names them, and returns
// only once skiffd answers. A caller thus never holds an object whose server is not up yet.
Skiffd::Skiffd(std::optional<std::string> lxdDir) {
  home_ = (fs::temp_directory_path() / skiff::test::uniqueName("skiffd-")).string();
  destination_ = home_ + "/dest";
  fs::create_directories(home_ + "/conf");
  fs::create_directories(destination_);
  port_ = skiff::test::freePort();
  std::map<std::string, std::string> env{
      {"LXD_CONF", home_ + "/conf"}, {"FILE_DESTINATION", destination_}, {"PORT", std::to_string(port_)}};
  if (lxdDir) env["LXD_DIR"] = *lxdDir;
  process_ = std::make_unique<skiff::test::ChildProcess>(skiff::test::skiffdPath(), env, home_ + "/stderr",
                                                         skiff::test::ChildProcess::Environment::overThisProcess);
  // Up to 200 tries with 50 ms between them, about 10 s of waiting. A process that has already
  // ended cuts the wait short, and its log goes into the exception.
  for (int i = 0; i < 200; ++i) {
    if (httpRequest(port_, "GET", "/backup/list").status == 200) return;
    if (!running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("skiffd did not come up: " + log());
}

Skiffd::~Skiffd() {
  process_.reset();  // ends skiffd before its folder goes
  // The error_code overload reports a failed removal without throwing, which matters inside a
  // destructor.
  std::error_code ec;
  fs::remove_all(home_, ec);
}

// An empty result can mean no jobs or an answer other than 200; a 200 whose body is not a JSON
// array of strings throws.
std::vector<std::string> Skiffd::list() const {
  std::vector<std::string> ids;
  Reply r = httpRequest(port_, "GET", "/backup/list");
  if (r.status != 200) return ids;
  boost::json::value parsed = boost::json::parse(r.body);
  for (auto& v : parsed.as_array()) ids.emplace_back(v.as_string());
  return ids;
}

// Polls until the job has an outcome. A 404 before any 423 is taken as a job not registered yet
// and polled again; after a 423 it ends the wait. The answers 404, 423, 200 thus return 200 with
// sawLocked true. Other statuses, 0 included, end the wait at once, and at the deadline the last
// reply is returned. sawLocked may be null.
Reply Skiffd::waitForOutcome(const std::string& id, bool* sawLocked, std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool seenLocked = false;
  Reply r;
  while (std::chrono::steady_clock::now() < deadline) {
    r = status(id);
    if (r.status == 423) seenLocked = true;
    if (r.status != 423 && r.status != 404) break;
    if (r.status == 404 && seenLocked) break;  // gone: someone else collected it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (sawLocked) *sawLocked = seenLocked;
  return r;
}

std::string Skiffd::log() const {
  std::ifstream in(home_ + "/stderr", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Works on a fresh read of the log and matches by substring, so reqId should be the whole id.
std::vector<std::string> Skiffd::linesOf(const std::string& reqId) const {
  std::vector<std::string> lines;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);)
    if (line.find("reqID=" + reqId) != std::string::npos) lines.push_back(line);
  return lines;
}

// Checks up to 600 times, 100 ms apart, so it gives up after about a minute; the log is read again
// each time, as skiffd keeps adding to it.
bool Skiffd::waitForLine(const std::string& reqId, const std::string& needle) const {
  for (int i = 0; i < 600; ++i) {
    if (lineIndex(linesOf(reqId), needle) >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Empties the folder but keeps it, because the running skiffd was given its path at the start.
void Skiffd::clearDestination() const {
  for (auto& e : fs::directory_iterator(destination_)) fs::remove_all(e.path());
}

// Returns the first match at or after from, or -1. Passing an earlier result plus one finds the
// next match, which is how the order of two lines can be checked.
int lineIndex(const std::vector<std::string>& lines, const std::string& needle, int from) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return -1;
}

// --- FaultProxy -------------------------------------------------------------------------

struct FaultProxy::State {
  std::string listenPath, upstreamPath;
  // Guards open and pumps, which the acceptor thread fills and stop() empties.
  std::mutex mutex;
  int listener = -1;
  std::vector<int> open;  // forwarded sockets, both ends
  std::thread acceptor;
  std::vector<std::thread> pumps;
  // Read by the acceptor and pump threads without the mutex, hence atomic; clearing it is what
  // tells them to end.
  std::atomic<bool> on{false};

  // Serves both directions on one thread. The 100 ms poll limit lets it notice that on was cleared
  // even when no data flows. It shuts the sockets down but leaves closing to stop(), so their
  // descriptor numbers cannot be reused while a pump still holds them.
  void pump(int a, int b) {
    char buf[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (on) {
      if (::poll(fds, 2, 100) < 0) break;
      bool done = false;
      for (int k = 0; k < 2 && !done; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        // End of input or an error on either side ends the pair, so the other side sees its
        // connection close too.
        if (n <= 0) {
          done = true;
          break;
        }
        // A write may take only part of the data: if 40000 of 65536 bytes go out, the next one
        // starts at offset 40000 with 25536 left.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(fds[1 - k].fd, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  void acceptLoop(int fd) {
    while (on) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, upstreamPath.c_str(), sizeof addr.sun_path - 1);
      // With no upstream to reach, the client is closed at once and the loop goes on accepting.
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      std::lock_guard guard(mutex);
      open.push_back(client);
      open.push_back(upstream);
      pumps.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
  }
};

FaultProxy::FaultProxy(std::string listenPath, std::string upstreamPath) : state_(new State) {
  state_->listenPath = std::move(listenPath);
  state_->upstreamPath = std::move(upstreamPath);
  start();
}

FaultProxy::~FaultProxy() {
  // The threads use the State through a plain pointer, so they must be joined before it is
  // deleted.
  stop();
  delete state_;
}

void FaultProxy::start() {
  if (state_->on) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, state_->listenPath.c_str(), sizeof addr.sun_path - 1);
  ::unlink(state_->listenPath.c_str());
  // The unlink above is needed because bind fails on a path that already exists, even if no one
  // listens on it any more.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
    throw std::runtime_error("proxy cannot listen on " + state_->listenPath);
  state_->listener = fd;
  // Set before the thread starts, as acceptLoop would otherwise see false and return at once.
  state_->on = true;
  state_->acceptor = std::thread([s = state_, fd] { s->acceptLoop(fd); });
}

// The order counts: the acceptor is joined first so that no new pump can appear, then the pumps,
// and only then are the sockets closed. Does nothing when the proxy is already stopped, so the
// destructor may call it again.
void FaultProxy::stop() {
  if (!state_->on) return;
  state_->on = false;
  state_->acceptor.join();
  ::close(state_->listener);
  ::unlink(state_->listenPath.c_str());
  std::vector<std::thread> pumps;
  {
    std::lock_guard guard(state_->mutex);
    // Swapping leaves the member empty, ready for the next start().
    pumps.swap(state_->pumps);
  }
  for (auto& t : pumps) t.join();
  std::lock_guard guard(state_->mutex);
  for (int fd : state_->open) ::close(fd);
  state_->open.clear();
}

}  // namespace skiff::jobs::test
