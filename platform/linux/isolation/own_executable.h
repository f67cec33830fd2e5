// This executable, to start it again as a child: the running program's own
// file, never another that a name or PATH leads to.
#pragma once

namespace platform::isolation {

// A descriptor of the file this process runs, opened once, the first time
// it is asked for, and kept open (closed on exec): the kernel's link to it
// (/proc/self/exe), or, when that names the dynamic loader the program was
// started through, the program the loader was given, once it proves to be
// the file the process runs. -1 when neither can be had (no /proc): then no
// child is started.
int ownExecutable();

}  // namespace platform::isolation
