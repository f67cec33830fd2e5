// The Linux synthesizer with no audio server to speak to: which engine and
// voice each language gets, and its bookkeeping of utterances, which must hold
// whether or not sound flows.
// Threads: reports arrive on the synthesizer's worker and are kept under a
// lock until the test thread reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech_synthesis.h"
#include "tests/unit/eventually.h"
#include "tests/unit/sayline/report_recorder.h"

namespace platform {

namespace {

using ::testing::ElementsAre;

class LinuxSynthesizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the engine's first use: whatever server this machine runs, the
    // tests must neither reach it nor start one.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/sayline-test/native", 1);
    // No voice that this machine's user fetched: the built-in voices alone.
    ::setenv("HF_HUB_CACHE", "/nonexistent/sayline-test/hub", 1);
    ::setenv("XDG_CACHE_HOME", "/nonexistent/sayline-test/cache", 1);
  }
};

TEST_F(LinuxSynthesizerTest, FliteForUsEnglishElseEspeakRegionElseLanguageElseNone) {
  struct Case {
    const char* tag;
    std::optional<platform::SpeechSynthesisVoice> voice;
  };
  const std::vector<Case> cases = {
      {"en-US", {{"en-US", "flite", "cmu_us_slt"}}},
      {"en_us", {{"en_us", "flite", "cmu_us_slt"}}},
      {"en", {{"en", "flite", "cmu_us_slt"}}},
      // A region espeak-ng has a voice for wins over flite's English.
      {"en-GB", {{"en-GB", "espeak-ng", "gmw/en"}}},
      {"de-AT", {{"de-AT", "espeak-ng", "gmw/de"}}},
      {"fr", {{"fr", "espeak-ng", "roa/fr"}}},
      {"xx-YY", std::nullopt},
      {"", std::nullopt},
  };
  // Until an engine that may serve a tag has started, the voice names its
  // language alone; the engines start side by side, in either order.
  const auto settled = [&cases] {
    for (const Case& c : cases) {
      const auto voice = platform::voiceWithLanguage(c.tag);
      if (voice && voice->engine.empty()) {
        return false;
      }
    }
    return true;
  };
  unit_test::eventually(settled, std::chrono::seconds(20), std::chrono::milliseconds(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(platform::voiceWithLanguage(c.tag), c.voice);
  }
}

// Without a server nothing can sound: every utterance, the ones a stop dropped
// from the queue included, ends with one cancel report, in the order handed
// over.
TEST_F(LinuxSynthesizerTest, EveryUtteranceGetsOneEndingReportInOrder) {
  static Recorder* const recorder = new Recorder;
  static platform::SpeechSynthesizer* const synthesizer =
      platform::makeSpeechSynthesizer().release();
  synthesizer->setDelegate(recorder);
  EXPECT_FALSE(synthesizer->isSpeaking());
  for (const char* text : {"one", "two", "three"}) {
    synthesizer->speakUtterance(std::make_shared<platform::SpeechUtterance>(text));
  }
  synthesizer->stopSpeakingAtBoundary(platform::SpeechBoundary::immediate);
  EXPECT_FALSE(synthesizer->isSpeaking());
  synthesizer->speakUtterance(std::make_shared<platform::SpeechUtterance>("four"));

  EXPECT_THAT(recorder->await(4),
              ElementsAre("cancel one", "cancel two", "cancel three", "cancel four"));
  EXPECT_FALSE(synthesizer->isSpeaking());
}

// Utterances that never reach the engine's synthesis, here for want of a
// server, must leave nothing behind: a process with no audio answers every
// text, and a host may send it texts for hours. (The AddressSanitizer run also
// has LeakSanitizer look at the process's exit.)
TEST_F(LinuxSynthesizerTest, UtterancesThatNeverSoundLeaveNoMemoryBehind) {
  static Recorder* const recorder = new Recorder;
  static platform::SpeechSynthesizer* const synthesizer =
      platform::makeSpeechSynthesizer().release();
  synthesizer->setDelegate(recorder);
  std::size_t handed = 0;
  const auto speakOneByOne = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto utterance = std::make_shared<platform::SpeechUtterance>("unheard");
      if (auto voice = platform::voiceWithLanguage("en-US")) {
        utterance->setVoice(std::move(*voice));
      }
      synthesizer->speakUtterance(std::move(utterance));
      ASSERT_EQ(recorder->await(++handed).size(), handed);
    }
  };
  // The first ones fill whatever the engine keeps for good.
  speakOneByOne(300);
  const std::size_t before = mallinfo2().uordblks;
  speakOneByOne(500);
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + (64U << 10)) << "grew by " << (after - before) << " bytes";
}

}  // namespace

}  // namespace platform

int main(int argc, char** argv) {
  // The engines run in children started from this executable.
  platform::runSynthesisHelperIfAsked(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
