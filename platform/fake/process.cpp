/*
 * Logs the exit status, then throws it as ProcessExit instead of ending the process.
 */
#include "platform/process.h"
#include "platform/fake/fake_platform.h"

namespace platform {

void exitProcess(int status) {
  platform::fake::record("exitProcess(" + std::to_string(status) + ")");
  throw platform::fake::ProcessExit{status};
}

}  // namespace platform
