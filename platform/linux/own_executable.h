// Where this executable is, to start it again as a child.
#pragma once

#include <string>

namespace platform::isolation {

// The kernel's own link to this executable, unless that is missing (no
// /proc) or names the dynamic loader the program was started through; then
// the file the program's name leads to, as a path or on PATH. Empty when
// neither finds one.
std::string ownExecutable();

}  // namespace platform::isolation
