#pragma once
// Pulling listed files out of a container into one local directory.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "logging/entry.hpp"
#include "lxdclient/file_body.hpp"
#include "lxdclient/server.hpp"

namespace skiff::jobs {

// One file of a pull, between its request and its copy.
struct PendingFile {
  PendingFile() = default;
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  int target = -1;                   // the target file, open for writing
  lxdclient::ContainerFile source;   // type, mode and the bytes, still on the daemon's connection
};

// Fetches every source from `container` and writes it, created new and exclusively, as
// target/<base name> with the source's permission bits. First every source is requested
// and every target created, then the contents are streamed. On failure the target files
// this pull created are removed again, so nothing half-copied looks like a backup or
// blocks a retry; a file that existed before is never opened.
boost::asio::awaitable<Result<void>> pullFiles(std::shared_ptr<lxdclient::Server> server, logging::Entry log,
                                               std::string container, std::vector<std::string> sources,
                                               std::string target);

}  // namespace skiff::jobs
