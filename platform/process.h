// Ending the process.
#pragma once

namespace platform {

// Ends the process through the normal exit path with the given status.
[[noreturn]] void exitProcess(int status);

}  // namespace platform
