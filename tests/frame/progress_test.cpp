// Which requests hold their seat rather than use it, on a clock the test sets: a trickle
// does, a flow or a recent burst does not, and nothing is judged between its own steps.

#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "frame/progress.hpp"

namespace skiff::frame::test {
namespace {

using namespace std::chrono_literals;
using Clock = Progress::Clock;

TEST(Progress, TellsAHeldSeatFromAUsedOne) {
  const Clock::time_point t0 = Clock::time_point{} + 1000s + 300ms;
  struct Case {
    const char* what;
    // What the connection did, its clock starting at t0; and when it is judged.
    std::function<void(Progress&)> act;
    Clock::duration judgedAt;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"a byte, then a wait of seconds", [&](Progress& p) {
         p.waiting(t0);
         p.moved(1, t0);
         p.waiting(t0);
       }, 3s, true},
      {"a byte just now, waiting for the next: slow all the same", [&](Progress& p) {
         p.waiting(t0);
         p.moved(1, t0 + 2900ms);
         p.waiting(t0 + 2900ms);
       }, 3s, true},
      {"slow, but between two steps of its own rather than waiting on the network", [&](Progress& p) {
         p.waiting(t0);
         p.moved(1, t0);
       }, 3s, false},
      {"a whole request read at once, its next step not yet taken", [&](Progress& p) {
         p.waiting(t0 + 2999ms);
         p.moved(200, t0 + 2999ms);
       }, 3s, false},
      {"a byte every five seconds for long", [&](Progress& p) {
         for (int i = 0; i < 6; ++i) {
           p.moved(1, t0 + i * 5s);
           p.waiting(t0 + i * 5s);
         }
       }, 27s, true},
      {"a kilobyte every 60 ms, waiting for the next", [&](Progress& p) {
         for (auto t = 0ms; t < 5s; t += 60ms) {
           p.moved(1024, t0 + t);
           p.waiting(t0 + t);
         }
       }, 5s, false},
      {"a 64 KiB burst a second ago, stalled since", [&](Progress& p) {
         p.moved(64 * 1024, t0 + 3s);
         p.waiting(t0 + 3s);
       }, 4200ms, false},
      {"the same burst, out of the window by now", [&](Progress& p) {
         p.moved(64 * 1024, t0 + 3s);
         p.waiting(t0 + 3s);
       }, 9s, true},
      {"a slow answer: the client reads 100 bytes a second", [&](Progress& p) {
         for (auto t = 0s; t < 10s; t += 1s) {
           p.waiting(t0 + t);
           p.moved(100, t0 + t + 999ms);
         }
         p.waiting(t0 + 10s);
       }, 11500ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Progress p;
    p.start(t0);
    c.act(p);
    EXPECT_EQ(p.holdsItsSeat(t0 + c.judgedAt), c.holds) << p.bytesPerSecond(t0 + c.judgedAt);
  }
}

TEST(Progress, ANewRequestForgetsTheLastOnesBytes) {
  const Clock::time_point t0 = Clock::time_point{} + 500s;
  Progress p;
  p.start(t0);
  p.moved(1 << 20, t0);  // a big upload
  p.start(t0 + 100ms);   // then a trickled request on the same connection
  p.moved(1, t0 + 100ms);
  p.waiting(t0 + 100ms);
  EXPECT_TRUE(p.holdsItsSeat(t0 + 2s)) << p.bytesPerSecond(t0 + 2s);
}

}  // namespace
}  // namespace skiff::frame::test
