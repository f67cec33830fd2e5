// Controls for the fake platform: what tests script and what they read back.
// The fakes record every call made on them, in order, in one call log shared
// by all fake services, so a test can check the order across services.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace platform::fake {

// Puts the fakes of this header back as they were at process start: empty call
// log, no tasks, every timer cancelled, clocks at their starting points, no
// input, no output, no preferred languages. The speech fakes reset apart.
void reset();

// --- Call log ---------------------------------------------------------------
void record(std::string call);
std::vector<std::string> callLog();
void clearCallLog();

// --- Queues and timers -------------------------------------------------------
// Runs, on the calling thread, the tasks posted to the main queue, the
// background tasks and the serial queues' tasks, including those that they
// post in turn, until none are left. Returns how many ran.
std::size_t runPending();
// Runs only the main queue's tasks, as above.
std::size_t runMainQueue();
// Runs only the background tasks, as above.
std::size_t runBackgroundTasks();
// Tasks posted to the main queue and not yet run.
std::size_t pendingMainQueueTasks();
// Moves both clocks forward, firing every timer tick that falls due on the
// way, at its deadline, and running pending work between ticks.
void advanceClock(std::chrono::nanoseconds step);
// Moves both clocks forward without firing anything (time spent inside a task).
void passTime(std::chrono::nanoseconds step);
// Sets the wall clock alone, forwards or back; timers are not affected.
void setWallClock(platform::WallTime time);
// Timers created and not cancelled.
std::size_t activeTimers();

// --- Standard streams --------------------------------------------------------
// What standard input holds: each chunk is what one read returns (a chunk
// longer than the reader's buffer is handed out over several reads). After the
// last chunk, reads return the end of input.
void setStandardInput(std::vector<std::string> chunks);
// Reads of standard input so far, the one that found the end included.
std::size_t standardInputReads();
// Each write to standard output, in order.
std::vector<std::string> standardOutputWrites();
void clearStandardOutput();

// --- Process exit --------------------------------------------------------------
// exitProcess throws this, so a test sees the status where the task ran.
struct ProcessExit {
  int status;
};

// --- Preferred languages -------------------------------------------------------
void setPreferredLanguages(std::vector<std::string> languages);

}  // namespace platform::fake
