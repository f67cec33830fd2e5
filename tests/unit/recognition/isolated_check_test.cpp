/*
 * Runs small checks through passesInChildProcess, first for the verdict on each way a check can
 * end, then for where its output goes.
 */
#include "platform/recognition/isolated_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace platform::recognition {
namespace {

using namespace std::chrono_literals;

TEST(IsolatedCheckTest, OnlyACheckThatReturnsTruePasses) {
  struct Case {
    const char* what;
    std::function<bool()> check;
    bool passes;
  };
  const Case cases[] = {
      {"returns true", [] { return true; }, true},
      {"returns false", [] { return false; }, false},
      {"throws", []() -> bool { throw 1; }, false},
      {"crashes", [] { return raise(SIGSEGV) != 0; }, false},
      {"ends the process", []() -> bool { std::exit(0); }, false},
      {"aborts", []() -> bool { std::abort(); }, false},
      {"never answers",
       [] {
         // Far beyond the 2 s limit below, so the time limit decides this case and the true after
         // it is not reached in time.
         std::this_thread::sleep_for(1h);
         return true;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(passesInChildProcess(c.check, 2s), c.passes);
  }
}

TEST(IsolatedCheckTest, NothingTheCheckWritesReachesThisProcesssStreams) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const int savedOut = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(pipeEnds[1], STDOUT_FILENO), STDOUT_FILENO);
  // Descriptor 1 is now the write end; a second copy left open here would keep the read below from
  // seeing end of file.
  close(pipeEnds[1]);
  const bool passed = passesInChildProcess(
      [] {
        std::puts("from the check");
        // Stdio buffers output to a pipe, so without the flush the text could stay in memory and
        // prove nothing.
        std::fflush(stdout);
        return write(STDERR_FILENO, "x", 1) == 1;
      },
      5s);
  // Drops this process's last write end; read would otherwise block.
  dup2(savedOut, STDOUT_FILENO);
  close(savedOut);
  char byte = 0;
  EXPECT_EQ(read(pipeEnds[0], &byte, 1), 0);  // end of file: no writer is left
  close(pipeEnds[0]);
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace platform::recognition
