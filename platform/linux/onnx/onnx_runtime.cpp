// Threads: see onnx_runtime.h.
#include "platform/linux/onnx/onnx_runtime.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

namespace platform::onnx {

namespace {

// One setting to a line, each ended by a newline; provider() writes these bytes unchanged.
constexpr std::string_view kSessionConfig =
    "SessionConfig.session.intra_op.allow_spinning=0\n"
    "SessionConfig.session.inter_op.allow_spinning=0\n";

}  // namespace

// hardware_concurrency() may answer 0 when the count is unknown; the clamp makes that 1, and 8
// becomes 2.
int threads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 2U));
}

std::string provider() {
  // A file that lives as long as the process.
  static const int fd = [] {
    const int made = memfd_create("onnxruntime-session", MFD_CLOEXEC);
    // A short write counts as failure, so a file with half the settings is never named.
    if (made >= 0 && write(made, kSessionConfig.data(), kSessionConfig.size()) !=
                         static_cast<ssize_t>(kSessionConfig.size())) {
      close(made);
      return -1;
    }
    return made;
  }();
  // Opening this path opens the file anew at offset 0, so the write above needs no rewind.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return fd >= 0 && access(path.c_str(), R_OK) == 0 ? "cpu:" + path : "cpu";
}

}  // namespace platform::onnx
