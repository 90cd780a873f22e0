#pragma once
// Brings the service up, in a fixed order whose visible effects callers rely on: LXD
// connection, job registry, service logger, FILE_DESTINATION, PORT, LISTEN_ADDRESS and the
// server's limits, start line, listening, and the service manager told that it is ready.

namespace skiff::frame {

// Runs the service; returns only by ending the process (a fatal line, exit status 1).
[[noreturn]] void runService();

}  // namespace skiff::frame
