// What one sequence of tasks owns (the main queue's, say), checked by clang's
// thread-safety analysis as a lock would be: fields GUARDED_BY a checker may
// be used only in a function that first says, with runsHere(), that it runs
// on that sequence. Nothing is checked, and nothing costs, at run time.
#pragma once

#include "base/mutex.h"

class CAPABILITY("sequence") SequenceChecker {
 public:
  // Called first by each function that runs on the sequence and uses what it
  // owns.
  void runsHere() const ASSERT_CAPABILITY(this) {}
};
