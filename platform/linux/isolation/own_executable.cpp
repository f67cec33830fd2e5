// Threads: ownExecutable may be called from any thread; what it opens is
// opened once.
#include "platform/linux/isolation/own_executable.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace platform::isolation {

namespace {

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// Where the code of this very function lies, as /proc/self/maps says: the
// file the process runs, whatever started it.
bool runningFile(FileId& file) {
  const auto here = reinterpret_cast<std::uintptr_t>(&runningFile);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %*s %*s %x:%x %llu", &start, &end,
                    &major, &minor, &inode) == 5 &&
        start <= here && here < end) {
      file = {makedev(major, minor), static_cast<ino_t>(inode)};
      return inode != 0;
    }
  }
  return false;
}

// The file at `path`, opened to be run, when it is `file`; else -1.
int openIfSame(const char* path, const FileId& file) {
  if (path == nullptr || path[0] == '\0') {
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat opened {};
  if (fd >= 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
      FileId{opened.st_dev, opened.st_ino} == file) {
    return fd;
  }
  if (fd >= 0) {
    close(fd);
  }
  return -1;
}

int open() {
  FileId running;
  if (!runningFile(running)) {
    return -1;
  }
  // The kernel's link names the program, or the dynamic loader that a user
  // started it through, which then was given the program's path: the
  // loader puts that in the program's auxiliary vector.
  const int fd = openIfSame("/proc/self/exe", running);
  if (fd >= 0) {
    return fd;
  }
  return openIfSame(reinterpret_cast<const char*>(getauxval(AT_EXECFN)), running);
}

}  // namespace

int ownExecutable() {
  static const int fd = open();
  return fd;
}

}  // namespace platform::isolation
