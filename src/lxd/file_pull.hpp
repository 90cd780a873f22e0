#pragma once
// Pulling listed files out of a container into one local directory.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "logging/entry.hpp"
#include "lxd/file_body.hpp"
#include "lxd/server.hpp"

namespace skiff::lxd {

// One file of a pull, between its request and its copy.
struct CopyFile {
  CopyFile() = default;
  CopyFile(CopyFile&& other) noexcept;
  CopyFile& operator=(CopyFile&&) = delete;
  ~CopyFile();

  int src = -1;                       // the target file, open for writing
  ContainerFile dstResp;   // the daemon's answer: type and mode
  FileBody dstBuf;         // the source file's bytes, still on the daemon's connection
};

// Fetches every source from `container` and writes it, created new and exclusively, as
// target/<base name> with the source's permission bits. First every source is requested
// and every target created, then the contents are streamed. On failure the target files
// this pull created are removed again, so nothing half-copied looks like a backup or
// blocks a retry; a file that existed before is never opened.
boost::asio::awaitable<Result<void>> LXCPullFile(std::shared_ptr<Server> server, logging::Entry log,
                                                 std::string container, std::vector<std::string> sources,
                                                 std::string target);

}  // namespace skiff::lxd
