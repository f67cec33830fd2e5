// What a new child does between fork and exec: only calls that are safe in a
// copy of a process with threads.
#pragma once

#include <sys/types.h>

namespace platform::isolation {

// The descriptor on which a child finds its channel.
inline constexpr int kChildChannel = 3;

// In the copy that fork made: ties the child's life to the thread that
// forked it, places `channel` on kChildChannel and /dev/null on the
// standard streams (standard output is the host's pipe, and what an engine
// writes to standard error goes nowhere), closes every other descriptor,
// turns core files off and becomes the program open on the descriptor
// `program` with `arguments`. Ends the copy when any of it fails, or when
// `parent` has already gone.
[[noreturn]] void execChild(pid_t parent, int channel, int program, char* const* arguments);

}  // namespace platform::isolation
