#pragma once

// Deadlines for the blocking steps of a test: a join, the end of a child
// process, the stop of a bus, the destruction of a library's client. A step
// that has not ended by its deadline ends the test program at once with what
// it waited for, the running test and the stacks of every thread (gdb when it
// is installed, else each thread's own backtrace), instead of running into
// CTest's limit with nothing said.
//
//   {
//     vemtar::test::Watchdog w("stopping the bus", vemtar::test::kStopLimit);
//     bus.Stop();
//   }
//   vemtar::test::joinWithin(t, "the writer thread");
//
// The limits are far above what the steps take in a sanitized build on a
// loaded machine: a deadline that passes means a hang, not a slow machine.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vemtar::test {

// A step that normally takes milliseconds: a join, one call into the client
// library, reaping a child that was killed.
inline constexpr std::chrono::seconds kStepLimit{60};
// Stopping a bus or a component with threads of its own; also covers a
// handler the test holds for up to a minute.
inline constexpr std::chrono::seconds kStopLimit{120};

class Watchdog {
 public:
  // Arms a deadline of limit from now for the step named by what.
  Watchdog(std::string what, std::chrono::milliseconds limit);
  // The step has ended: disarms.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  uint64_t id_ = 0;  // 0: not armed (in a child forked by a test)
};

// Joins t within limit (a thread that is not joinable is left alone).
void joinWithin(std::thread& t, const std::string& what, std::chrono::milliseconds limit = kStepLimit);

// Destroys what the smart pointer p holds within limit: a destructor that
// joins threads of its own, or stops a bus.
template <class Ptr>
void resetWithin(Ptr& p, const std::string& what, std::chrono::milliseconds limit = kStopLimit) {
  Watchdog w("destroying " + what, limit);
  p.reset();
}

// For main: names the running test in every report and, when CTest's limit
// for this program is known (VEMTAR_TEST_TIME_LIMIT, in seconds), arms a
// deadline for the whole program shortly before it, so that a hang no step
// deadline covers still ends with the stacks.
void watchTestProgram();

}  // namespace vemtar::test
