#pragma once
// One of the daemon's WebSockets (a standard stream of an exec, or its control), read piece
// by piece as its messages arrive.

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/result.hpp"

namespace skiff::lxd {

class WebSocket {
 public:
  // What one read gave: `size` bytes appended to the buffer, of a text or a binary message.
  // `closed`: the peer closed the socket (the bytes read before are all there is).
  struct Piece {
    std::size_t size = 0;
    bool text = false;
    bool messageDone = false;
    bool closed = false;
  };

  virtual ~WebSocket() = default;
  // Appends at most `most` bytes of the current message to `into`. A failure is a broken
  // connection or the idle limit passing.
  virtual boost::asio::awaitable<Result<Piece>> read(boost::beast::flat_buffer& into, std::size_t most) = 0;
  // Sends one text message.
  virtual boost::asio::awaitable<Result<void>> writeText(std::string_view text) = 0;
  // Sends a close frame, best effort, within a short time.
  virtual boost::asio::awaitable<void> close() = 0;
  // Drops the connection at once: a read or write in flight ends with a failure.
  virtual void abort() = 0;
};

}  // namespace skiff::lxd
