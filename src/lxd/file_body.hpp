#pragma once
// The body of a file response, read as a stream: it owns the daemon connection
// until it has been read to its end or is destroyed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>

#include "base/result.hpp"

namespace skiff::lxd {

class PacedBody;  // lxd/paced_body.hpp

class FileBody {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    virtual boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer into) = 0;
    virtual std::optional<std::uint64_t> pacedLength() const { return std::nullopt; }
    virtual PacedBody* paced() { return nullptr; }
  };

  FileBody() = default;
  explicit FileBody(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  bool empty() const { return !source_; }
  // Up to into.size() bytes; 0 once the body has ended.
  boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer into) {
    if (!source_) co_return std::size_t{0};
    co_return co_await source_->readSome(into);
  }
  // The body for a blocking reader on a thread of its own, when it can be read that way (see
  // Exchange::paced); owned by this body, which is then read only through it. pacedLength:
  // whether it can, and the body's length, before anything is taken.
  std::optional<std::uint64_t> pacedLength() const { return source_ ? source_->pacedLength() : std::nullopt; }
  PacedBody* paced() { return source_ ? source_->paced() : nullptr; }

 private:
  std::unique_ptr<Source> source_;
};

struct ContainerFile {
  std::string type = "file";  // from X-LXD-type
  unsigned mode = 0;          // permission bits from X-LXD-mode
  FileBody body;              // empty for a directory
};

// The type and permission bits of a file response, from its X-LXD-type and X-LXD-mode.
void readFileHeaders(const boost::beast::http::fields& header, ContainerFile& file);

}  // namespace skiff::lxd
