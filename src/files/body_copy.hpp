#pragma once
// A file's body from the daemon into its temporary, chunk by chunk: the asynchronous copy,
// which writes one chunk while the next is read, and the paced one, where a body seat's
// thread reads and writes a big body by itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "files/manifest.hpp"
#include "files/pull_state.hpp"
#include "lxd/file_body.hpp"

namespace skiff::files {

// Two of these per file in flight: a chunk is written while the next one is read.
constexpr std::size_t copyChunk = std::size_t{256} << 10;
// A body at least this big is copied on a body seat (see copyPaced), when one is free.
constexpr std::uint64_t pacedLeast = 4 * copyChunk;

// One chunk of a body: read until full or until the body ends, then written out.
struct AlignedFree {
  void operator()(char* p) const { std::free(p); }
};
// Aligned for direct writes (see writeChunk).
constexpr std::size_t directAlign = 4096;
struct Chunk {
  std::unique_ptr<char[], AlignedFree> data{static_cast<char*>(std::aligned_alloc(directAlign, copyChunk))};
  std::size_t size = 0;
  bool ended = false;
};

// Streams one body into its temporary: a big file costs two chunks, not its size.
boost::asio::awaitable<Result<void>> copyBody(Pull& pull, lxd::FileBody& body, int fd, Chunk* current, Chunk* next,
                                              Sha256Stream* digest);

// A big body, read and written by one body seat's thread, chunk after chunk (see
// lxd::PacedBody). A cancellation of the job interrupts the body's read, and the worker finds
// the cancellation once the seat's thread is done.
boost::asio::awaitable<Result<void>> copyPaced(Pull& pull, lxd::PacedBody& body, int fd, Chunk* chunk,
                                               Sha256Stream* digest);

}  // namespace skiff::files
