// Time is moved only by the test (fake::advanceClock, fake::passTime,
// fake::setWallClock); the clocks are read under the queues' lock, in queues.cpp.
#include "platform/clock.h"
