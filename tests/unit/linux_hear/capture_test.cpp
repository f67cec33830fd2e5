/*
 * Takes an audio engine through tap, prepare, a start that fails for want of a sound server, and
 * teardown, checking the error text and that the tap is never called.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/audio_capture.h"

namespace platform {

namespace {

TEST(Capture, WithoutAServerStartFailsWithTheAudioSystemsWordsAndStopsCleanly) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/linux_hear_test/native", 1);
  auto engine = platform::makeAudioEngine();
  bool called = false;
  engine->inputNode().installTapOnBus(0, 2048, [&](const auto&, const auto&) { called = true; });
  engine->prepare();
  std::string description;
  EXPECT_FALSE(engine->startAndReturnError(description));
  EXPECT_EQ(description, "Connection refused");
  engine->inputNode().removeTapOnBus(0);
  engine->stop();
  // Stopping twice must work, even for an engine that never started.
  engine->stop();
  EXPECT_FALSE(called);
  ::unsetenv("PULSE_SERVER");
}

}  // namespace

}  // namespace platform
