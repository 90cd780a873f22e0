#include "logging/journal_sink.hpp"

#include <sys/uio.h>
#include <unistd.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace skiff::logging {

namespace {

constexpr char kPriorities[] = {'0', '2', '3', '4', '6', '7'};  // syslog: emerg, crit, err, warning, info, debug
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kKeptScratch = 64 * 1024;
constexpr const char* kSocketPath = "/run/systemd/journal/socket";

}  // namespace

namespace detail {

void appendJournalName(std::string& out, std::string_view key) {
  std::size_t start = out.size();
  // journald keeps names starting with _ for its own trusted fields and rejects a leading digit.
  if (!key.empty() && (key[0] == '_' || (key[0] >= '0' && key[0] <= '9'))) out.push_back('X');
  for (char c : key) {
    if (out.size() - start == kMaxNameLength) break;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    bool valid = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(valid ? c : '_');
  }
}

}  // namespace detail

// libsystemd's sd_journal_sendv does the protocol's work: values holding a line feed go
// length-prefixed, an entry too big for one datagram goes through a sealed memfd (or an
// unlinked file under /dev/shm) whose descriptor is passed, and the socket it opens at the
// first call asks for an 8 MiB send buffer.
Result<void> JournalSink::send(Level level, std::string_view msg, std::span<const Field* const> fields) const {
  // sd_journal_sendv drops an entry without a word when the socket path is gone (it takes
  // ENOENT for "no journal here"); a service that lost its journal must say so, so look first.
  if (::access(kSocketPath, F_OK) != 0 && errno == ENOENT) return fail(std::system_category().message(ENOENT));

  // Per-thread scratch: the text of every field in one buffer, then iovecs into it.
  thread_local std::string text;
  thread_local std::vector<std::size_t> ends;
  thread_local std::vector<iovec> parts;
  text.clear();
  ends.clear();

  text.append("PRIORITY=");
  text.push_back(kPriorities[static_cast<int>(level)]);
  ends.push_back(text.size());
  text.append("MESSAGE=");
  text.append(msg);
  ends.push_back(text.size());
  for (const Field* f : fields) {
    std::size_t start = text.size();
    detail::appendJournalName(text, f->key);
    if (text.size() == start) continue;  // an empty key names nothing the journal can keep
    text.push_back('=');
    f->value.appendText(text);
    ends.push_back(text.size());
  }

  parts.clear();
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    parts.push_back(iovec{text.data() + begin, end - begin});
    begin = end;
  }
  int r = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  if (text.capacity() > kKeptScratch) text = std::string();  // a huge value's buffer is not kept
  if (r < 0) return fail(std::system_category().message(-r));
  return {};
}

}  // namespace skiff::logging
