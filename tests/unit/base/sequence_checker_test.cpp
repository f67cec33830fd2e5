#include "base/sequence_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(SequenceChecker, ASecondThreadOnASequenceEndsTheProcess) {
#if !VL_CHECK_SEQUENCES
  GTEST_SKIP() << "checked as the program runs only in debug and sanitizer builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread that first runs on a sequence owns it, again and again.
  SequenceChecker owned;
  owned.runsHere();
  owned.runsHere();
  EXPECT_DEATH(
      {
        SequenceChecker sequence;
        sequence.runsHere();
        std::thread([&sequence] { sequence.runsHere(); }).join();
      },
      "");
  // A sequence first run elsewhere is that thread's.
  SequenceChecker elsewhere;
  std::thread([&elsewhere] { elsewhere.runsHere(); }).join();
  EXPECT_DEATH(elsewhere.runsHere(), "");
#endif
}

}  // namespace
}  // namespace base
