// Running a check whose code may crash, hang or end the process, where it
// cannot take the caller with it.
#pragma once

#include <chrono>
#include <functional>

namespace platform::recognition {

// Runs `check` in a child process (a fork of this one, its standard streams
// on /dev/null, no core file, killed if this thread ends) and says whether it
// returned true. A crash, an exit of its own, or no answer within `limit`
// counts as false. Blocks the calling thread, which must not hold locks the
// check needs: the child has only the calling thread.
bool passesInChildProcess(const std::function<bool()>& check, std::chrono::milliseconds limit);

}  // namespace platform::recognition
