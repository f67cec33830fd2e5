#include "platform/linux/own_executable.h"

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace platform::isolation {

namespace {

bool sameFile(const struct stat& one, const char* path) {
  struct stat other {};
  return stat(path, &other) == 0 && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The file the program was started from, as its name says it: a path, or a
// name found on PATH. Empty when neither finds one.
std::string namedProgram() {
  const std::string name = program_invocation_name;
  if (name.empty() || name.find('/') != std::string::npos) {
    return name;
  }
  const char* const path = getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const std::size_t end = std::min(folders.find(':'), folders.size());
    std::string candidate(folders.substr(0, end));
    candidate += candidate.empty() ? "" : "/";
    candidate += name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    folders.remove_prefix(std::min(end + 1, folders.size()));
  }
  return {};
}

// The dynamic loader this program names, which a user may have started it
// through; empty for a program that names none.
std::string programsLoader() {
  std::string loader;
  // The first object is the program itself.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* found) {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP) {
            *static_cast<std::string*>(found) =
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
        }
        return 1;
      },
      &loader);
  return loader;
}

}  // namespace

std::string ownExecutable() {
  constexpr const char* kLink = "/proc/self/exe";
  struct stat running {};
  if (stat(kLink, &running) != 0) {
    return namedProgram();
  }
  const std::string loader = programsLoader();
  if (loader.empty() || !sameFile(running, loader.c_str())) {
    return kLink;
  }
  const std::string named = namedProgram();
  return named.empty() ? kLink : named;
}

}  // namespace platform::isolation
