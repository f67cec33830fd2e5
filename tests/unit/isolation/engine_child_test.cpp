// Engines in child processes started from this test executable, which has
// its own main for them: what reaches the driver's side when an engine
// speaks, complains, crashes or loads a voice noisily.
// Threads: the test thread drives the engines. Engines started side by side
// are handed over on threads of their own, into lists under the test's lock;
// a stopper thread, told by a future, cuts an engine off once its first
// sound has come, and what it notes is read after it is joined.
#include "platform/linux/isolation/isolated_engines.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/standard_streams.h"
#include "tests/unit/eventually.h"

namespace platform::isolation {
namespace {

constexpr std::int16_t kLoud = 3000;

void complain() {
  const ssize_t written = write(STDERR_FILENO, "trouble\n", 8);
  (void)written;
}

// Speaks ten samples of kLoud per character of the text; by the text it
// also complains while speaking ("complains"), crashes after its first
// sound ("crashes"), stops its process there ("hangs"), or says it failed
// ("fails"). Loading the voice "noisy"
// complains; as espeak-ng does, a voice not loaded before the text is loaded
// while speaking it.
class TestEngine final : public synthesis::SpeechEngine {
 public:
  [[nodiscard]] std::string name() const override { return "test"; }
  [[nodiscard]] std::uint32_t sampleRate() const override { return 8000; }
  [[nodiscard]] const synthesis::VoiceTable& voices() const override { return voices_; }
  void loadVoice(const std::string& voice) override {
    if (voice == "noisy") {
      complain();
    }
    loaded_ = voice;
  }
  bool synthesize(const SpeechUtterance& utterance, const std::string& voice,
                  const synthesis::AudioSink& sink) override {
    if (loaded_ != voice) {
      loadVoice(voice);
    }
    loaded_.clear();
    const std::string& text = utterance.text();
    const std::vector<std::int16_t> sound(10, kLoud);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!sink(sound.data(), sound.size())) {
        return true;
      }
      if (text == "crashes") {
        raise(SIGSEGV);
      }
      if (text == "hangs") {
        raise(SIGSTOP);
      }
      if (text == "complains" && i == 2) {
        complain();
      }
    }
    return text != "fails";
  }

 private:
  const synthesis::VoiceTable voices_{{{"xx", "voice-xx"}}, true};
  std::string loaded_;
};

std::unique_ptr<synthesis::SpeechEngine> makeTestEngine() {
  return std::make_unique<TestEngine>();
}

constexpr Patience kLoading{std::chrono::seconds(20), std::chrono::seconds(20)};
// An engine's child that does no work for this long, while a text waits
// for it, is given up.
constexpr auto kSpeakingPatience = std::chrono::seconds(10);
constexpr Patience kSpeaking{std::chrono::seconds(5), kSpeakingPatience};

const std::vector<EngineKind>& kinds() {
  static const auto* const all = new std::vector<EngineKind>{
      {"--serve-test-engine", makeTestEngine, kSpeaking},
      {"--serve-nothing", [] { return std::unique_ptr<synthesis::SpeechEngine>(); }, kSpeaking},
      // Stops its process before it says what it serves.
      {"--serve-frozen-engine",
       [] {
         raise(SIGSTOP);
         return makeTestEngine();
       },
       kSpeaking}};
  return *all;
}

struct Heard {
  bool spoken = false;
  std::size_t samples = 0;
};

Heard speak(synthesis::SpeechEngine& engine, const std::string& text,
            const std::string& voice = "voice-xx") {
  Heard heard;
  const synthesis::AudioSink sink = [&](const std::int16_t* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      heard.samples += samples[i] == kLoud ? 1 : 0;
    }
    return true;
  };
  heard.spoken = engine.synthesize(SpeechUtterance(text), voice, sink);
  return heard;
}

// The stand-ins of the test engine and of one that does not start, by their
// numbers; the one that did not come as null.
std::vector<std::unique_ptr<synthesis::SpeechEngine>> startEngines() {
  const std::vector<EngineKind> some(kinds().begin(), kinds().begin() + 2);
  std::vector<std::unique_ptr<synthesis::SpeechEngine>> engines(some.size());
  startEnginesInChildProcesses(
      some,
      [&](std::size_t which, std::unique_ptr<synthesis::SpeechEngine> engine) {
        engines.at(which) = std::move(engine);
      },
      kLoading);
  return engines;
}

TEST(IsolatedEnginesTest, OnlyEnginesThatStartAreGivenWithTheirVoices) {
  const auto engines = startEngines();
  ASSERT_EQ(engines.size(), 2U);
  EXPECT_EQ(engines[1], nullptr);
  ASSERT_NE(engines[0], nullptr);
  EXPECT_EQ(engines[0]->name(), "test");
  EXPECT_EQ(engines[0]->sampleRate(), 8000U);
  EXPECT_EQ(synthesis::voiceIn(engines[0]->voices(), "xx-yy"), "voice-xx");
}

// A text that crashes the engine or fails costs that text alone: the next
// one is spoken in full by a fresh child. What the engine writes to its
// standard error, while it speaks or loads a voice, costs nothing.
TEST(IsolatedEnginesTest, AnEngineThatGoesWrongCostsOneText) {
  const auto engines = startEngines();
  ASSERT_NE(engines[0], nullptr);
  synthesis::SpeechEngine& engine = *engines[0];
  struct Case {
    const char* text;
    const char* voice;
    bool spoken;
  };
  const Case cases[] = {
      {"hello", "voice-xx", true},     {"crashes", "voice-xx", false}, {"hello", "voice-xx", true},
      {"complains", "voice-xx", true}, {"hello", "voice-xx", true},    {"fails", "voice-xx", false},
      {"hello", "noisy", true},        {"hello", "noisy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + c.voice);
    const Heard heard = speak(engine, c.text, c.voice);
    EXPECT_EQ(heard.spoken, c.spoken);
    if (c.spoken) {
      EXPECT_EQ(heard.samples, 10 * std::string(c.text).size());
    }
  }
}

// A text longer than one message goes over whole.
TEST(IsolatedEnginesTest, ALongTextArrivesWhole) {
  const auto engines = startEngines();
  ASSERT_NE(engines[0], nullptr);
  const std::string text(70'000, 'a');
  const Heard heard = speak(*engines[0], text);
  EXPECT_TRUE(heard.spoken);
  EXPECT_EQ(heard.samples, 10 * text.size());
}

// The children of this process started in `role`, oldest first.
std::vector<pid_t> childrenIn(const std::string& role) {
  std::vector<std::pair<unsigned long long, pid_t>> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream listed(task.path() / "children");
    for (pid_t child = 0; listed >> child;) {
      const std::string proc = "/proc/" + std::to_string(child);
      std::ifstream cmdline(proc + "/cmdline");
      std::string program;
      std::string argument;
      std::getline(cmdline, program, '\0');
      std::getline(cmdline, argument, '\0');
      std::ifstream stat(proc + "/stat");
      const std::string line((std::istreambuf_iterator<char>(stat)),
                             std::istreambuf_iterator<char>());
      std::istringstream fields(line.substr(line.rfind(')') + 2));
      std::string field;
      // The state is the first field after the name, the start time the
      // 20th.
      std::vector<std::string> after;
      while (fields >> field) {
        after.push_back(field);
      }
      if (argument == role && after.size() > 19) {
        found.emplace_back(std::stoull(after[19]), child);
      }
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> children;
  for (const auto& [started, child] : found) {
    children.push_back(child);
  }
  return children;
}

// A child killed between texts costs no text, even one sent the moment it
// was killed: the next child speaks it.
TEST(IsolatedEnginesTest, AChildKilledBetweenTextsCostsNoText) {
  const auto engines = startEngines();
  ASSERT_NE(engines[0], nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(speak(*engines[0], "hello").spoken);
    const std::vector<pid_t> children = childrenIn(kinds()[0].role);
    ASSERT_FALSE(children.empty());
    ASSERT_EQ(kill(children.front(), SIGKILL), 0);
    const Heard heard = speak(*engines[0], "hello");
    EXPECT_TRUE(heard.spoken);
    EXPECT_EQ(heard.samples, 50U);
  }
}

// A cut ends the wait on a child that has stopped in the middle of a text
// at once, long before the child's patience runs out, and the next text is
// spoken in full by another child.
TEST(IsolatedEnginesTest, ACutEndsAHungTextAtOnceAndAnotherChildSpeaksTheNext) {
  const auto engines = startEngines();
  ASSERT_NE(engines[0], nullptr);
  synthesis::SpeechEngine& engine = *engines[0];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    engine.uncut();
    std::promise<void> sounded;
    bool first = true;
    const synthesis::AudioSink sink = [&](const std::int16_t* /*samples*/, std::size_t /*count*/) {
      if (std::exchange(first, false)) {
        sounded.set_value();
      }
      return true;
    };
    std::future<void> heard = sounded.get_future();
    std::chrono::steady_clock::time_point cut;
    std::thread stopper([&] {
      heard.wait();
      cut = std::chrono::steady_clock::now();
      engine.cut();
    });
    EXPECT_FALSE(engine.synthesize(SpeechUtterance("hangs"), "voice-xx", sink));
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(ended - cut, kSpeakingPatience);
    engine.uncut();
    const Heard next = speak(engine, "hello");
    EXPECT_TRUE(next.spoken);
    EXPECT_EQ(next.samples, 50U);
  }
}

// A child cut off while it speaks stops and waits beside the one that
// takes its place, and speaks again after the next cut: no child is
// started, none loads anew.
TEST(IsolatedEnginesTest, AChildCutOffWhileItSpeaksTradesPlacesWithTheSecond) {
  const auto engines = startEngines();
  ASSERT_NE(engines[0], nullptr);
  synthesis::SpeechEngine& engine = *engines[0];
  EXPECT_TRUE(speak(engine, "hello").spoken);
  // The second child, started beside the first.
  std::vector<pid_t> before;
  unit_test::eventually(
      [&] {
        before = childrenIn(kinds()[0].role);
        return before.size() >= 2;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(5));
  ASSERT_EQ(before.size(), 2U);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const synthesis::AudioSink cutting = [&](const std::int16_t* /*samples*/,
                                             std::size_t /*count*/) {
      engine.cut();
      return true;
    };
    EXPECT_FALSE(engine.synthesize(SpeechUtterance(std::string(500, 'x')), "voice-xx", cutting));
    engine.uncut();
    const Heard next = speak(engine, "hello");
    EXPECT_TRUE(next.spoken);
    EXPECT_EQ(next.samples, 50U);
  }
  EXPECT_EQ(childrenIn(kinds()[0].role), before);
}

// Each engine is handed over as soon as its child has said what it serves,
// whatever the others do: one that never does comes last, once its
// patience has run out.
TEST(IsolatedEnginesTest, EnginesStartSideBySide) {
  const std::vector<EngineKind> frozenFirst{kinds()[2], kinds()[0]};
  // The engines are handed over from threads of their own.
  base::Mutex lock;
  std::vector<std::size_t> order;
  std::vector<bool> started;
  startEnginesInChildProcesses(
      frozenFirst,
      [&](std::size_t which, std::unique_ptr<synthesis::SpeechEngine> engine) {
        base::Locked hold(lock);
        order.push_back(which);
        started.push_back(engine != nullptr);
      },
      Patience{std::chrono::seconds(1), std::chrono::seconds(1)});
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(started, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace platform::isolation

int main(int argc, char** argv) {
  // As the processes start: the children's standard error is first put on
  // /dev/null, and only then given the pipe their parent reads.
  platform::settleStandardStreams();
  // The engines under test run in children started from this executable.
  platform::isolation::serveEngineIfChild(argc, argv, platform::isolation::kinds());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
