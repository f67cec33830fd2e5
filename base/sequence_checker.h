// What one sequence of tasks owns (the main queue's, say), checked by clang's
// thread-safety analysis as a lock would be: fields VL_GUARDED_BY a checker
// may be used only in a function that first says, with runsHere(), that it
// runs on that sequence. Debug and sanitizer builds (VL_CHECK_SEQUENCES) also
// check it as the program runs: the thread that first says so owns the
// sequence, and another thread that says so ends the process. Other builds
// check nothing at run time, and it costs nothing there.
#pragma once

#include "base/mutex.h"

#if VL_CHECK_SEQUENCES
#include <atomic>
#include <cstdlib>
#include <thread>
#endif

namespace base {

class VL_CAPABILITY("sequence") SequenceChecker {
 public:
  // Called first by each function that runs on the sequence and uses what it
  // owns.
  void runsHere() const VL_ASSERT_CAPABILITY(this) {
#if VL_CHECK_SEQUENCES
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner{};
    if (!owner_.compare_exchange_strong(owner, self) && owner != self) {
      std::abort();
    }
#endif
  }

 private:
#if VL_CHECK_SEQUENCES
  mutable std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace base
