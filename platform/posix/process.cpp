/*
 * Exits through std::exit, which runs atexit handlers and static destructors, not destructors of
 * locals.
 */
#include "platform/process.h"

#include <cstdlib>

namespace platform {

void exitProcess(int status) {
  std::exit(status);
}

}  // namespace platform
