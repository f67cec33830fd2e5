// The engine-neutral synthesizer over scripted engines and a recording
// output: what reaches the output, which engine speaks, and the reports.
// Threads: the driver's worker calls the engines and the output; the test
// thread speaks and stops. The output's log sits under its own lock.
#include "platform/synthesis/synthesis_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/unit/sayline/report_recorder.h"

namespace platform::synthesis {

namespace {

using platform::Recorder;
using platform::SpeechSynthesisVoice;
using platform::SpeechUtterance;
using ::testing::ElementsAre;

constexpr std::int16_t kLoud = 2000;
constexpr std::int16_t kFaint = 60;

// Writes "write RATE FIRST-SAMPLE xCOUNT", "open RATE", "cut RATE", ... to a
// shared log; cancelled() decides every write and drain, as with a server.
class LoggingOutput final : public SpeechOutput {
 public:
  LoggingOutput(std::uint32_t rate, std::shared_ptr<std::vector<std::string>> log,
                std::shared_ptr<base::Mutex> lock)
      : rate_(std::to_string(rate)), log_(std::move(log)), lock_(std::move(lock)) {}

  bool connect(const Cancelled& /*cancelled*/) override { return true; }
  bool open(const Cancelled& cancelled) override {
    add("open " + rate_);
    return !cancelled();
  }
  bool write(const std::int16_t* samples, std::size_t count, const Cancelled& cancelled) override {
    if (cancelled()) {
      return false;
    }
    // The warm-up's silence is not logged.
    if (samples[0] != 0) {
      add("write " + rate_ + " " + std::to_string(samples[0]) + " x" + std::to_string(count));
    }
    return true;
  }
  bool drain(const Cancelled& cancelled) override { return !cancelled(); }
  void close() override {}
  void cut() override { add("cut " + rate_); }

 private:
  void add(std::string line) {
    base::Locked hold(*lock_);
    log_->push_back(std::move(line));
  }
  std::string rate_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<base::Mutex> lock_;
};

// Speaks by the text: "loud" gives a faint lead-in and then sound; "faint"
// nothing above the faint level; "endless" sound until the sink refuses it;
// "breaks" sound, then a failure; "fails" a failure before any sound;
// "waits" sound, then nothing until the driver cuts it off, as an engine
// that waits on something else does; "whole" all its sound at once, as a
// voice that synthesizes a sentence whole does. Each synthesis is noted as
// "NAME:VOICE:TEXT", and each cut as "NAME cut".
class ScriptedEngine final : public SpeechEngine {
 public:
  ScriptedEngine(std::string name, std::uint32_t rate, const std::vector<std::string>& tags,
                 std::shared_ptr<std::vector<std::string>> log, std::shared_ptr<base::Mutex> lock)
      : name_(std::move(name)), rate_(rate), log_(std::move(log)), lock_(std::move(lock)) {
    for (const auto& tag : tags) {
      voices_.byTag.emplace(tag, "v-" + tag);
    }
  }

  [[nodiscard]] std::string name() const override { return name_; }
  [[nodiscard]] std::uint32_t sampleRate() const override { return rate_; }
  [[nodiscard]] const VoiceTable& voices() const override { return voices_; }
  bool synthesize(const SpeechUtterance& utterance, const std::string& voice,
                  const AudioSink& sink) override {
    {
      base::Locked hold(*lock_);
      log_->push_back(name_ + ":" + voice + ":" + utterance.text());
    }
    const std::vector<std::int16_t> faint(10, kFaint);
    const std::vector<std::int16_t> loud(10, kLoud);
    if (utterance.text() == "endless") {
      while (sink(loud.data(), loud.size())) {
        // An engine makes its sound as real time passes: this pace is what
        // it stands for, and it keeps the output's log short until the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
    }
    if (utterance.text() == "whole") {
      const std::vector<std::int16_t> all(1000, kLoud);
      sink(all.data(), all.size());
      return true;
    }
    if (utterance.text() == "waits") {
      sink(loud.data(), loud.size());
      base::Locked hold(*lock_);
      while (!cut_) {
        cutChanged_.wait(*lock_);
      }
      return false;
    }
    std::vector<std::int16_t> leadIn = faint;
    leadIn.push_back(-kLoud);
    leadIn.push_back(kFaint);
    sink(faint.data(), faint.size());
    if (utterance.text() == "loud" || utterance.text() == "breaks") {
      sink(leadIn.data(), leadIn.size());
      sink(loud.data(), loud.size());
    }
    return utterance.text() != "breaks" && utterance.text() != "fails";
  }
  void cut() override {
    {
      base::Locked hold(*lock_);
      log_->push_back(name_ + " cut");
      cut_ = true;
    }
    cutChanged_.notify_all();
  }
  void uncut() override {
    base::Locked hold(*lock_);
    cut_ = false;
  }

 private:
  std::string name_;
  std::uint32_t rate_;
  VoiceTable voices_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<base::Mutex> lock_;
  bool cut_ = false;
  std::condition_variable_any cutChanged_;
};

// Lets engines start one at a time, as a test says, and tells when they
// have.
class Turnstile {
 public:
  void let(std::size_t count) {
    {
      base::Locked hold(lock_);
      allowed_ += count;
    }
    changed_.notify_all();
  }
  // Waits for its turn, then publishes.
  void pass(const Publish& publish, std::size_t which, std::unique_ptr<SpeechEngine> engine) {
    {
      base::Locked hold(lock_);
      while (passed_ == allowed_) {
        changed_.wait(lock_);
      }
    }
    publish(which, std::move(engine));
    {
      base::Locked hold(lock_);
      ++passed_;
    }
    changed_.notify_all();
  }
  void awaitPassed(std::size_t count) {
    base::Locked hold(lock_);
    while (passed_ < count) {
      changed_.wait(lock_);
    }
  }

 private:
  base::Mutex lock_;
  std::condition_variable_any changed_;
  std::size_t allowed_ VL_GUARDED_BY(lock_) = 0;
  std::size_t passed_ VL_GUARDED_BY(lock_) = 0;
};

class SynthesisDriverTest : public ::testing::Test {
 protected:
  // Engine "a" at 1000 samples a second for "aa", known before it starts,
  // then the default engine "b" at 2000 for "aa" and "bb"; or no output at
  // all. The first `enginesAtOnce` start at once, the others when the
  // turnstile lets them; "b" first when asked.
  void start(bool withOutput = true, std::size_t enginesAtOnce = 2, bool bFirst = false) {
    turnstile_.let(enginesAtOnce);
    EngineSet set;
    set.count = 2;
    set.start = [this, bFirst](const Publish& publish) {
      auto a =
          std::make_unique<ScriptedEngine>("a", 1000, std::vector<std::string>{"aa"}, log_, lock_);
      auto b = std::make_unique<ScriptedEngine>("b", 2000, std::vector<std::string>{"aa", "bb"},
                                                log_, lock_);
      if (bFirst) {
        turnstile_.pass(publish, 1, std::move(b));
        turnstile_.pass(publish, 0, std::move(a));
      } else {
        turnstile_.pass(publish, 0, std::move(a));
        turnstile_.pass(publish, 1, std::move(b));
      }
    };
    set.voicesBeforeStart = {&aVoices_};
    if (withOutput) {
      set.makeOutput = [this](std::uint32_t rate) {
        return std::make_unique<LoggingOutput>(rate, log_, lock_);
      };
    }
    driver_ = std::make_unique<SynthesisDriver>(std::move(set));
    synthesizer_ = driver_->makeSynthesizer();
    synthesizer_->setDelegate(&recorder_);
  }

  void awaitEngines() { turnstile_.awaitPassed(2); }

  // No engine is left waiting for its turn when the driver ends.
  void TearDown() override { turnstile_.let(2); }

  // What the engines were given to speak, in order.
  std::vector<std::string> spoken() {
    std::vector<std::string> texts;
    for (const auto& line : log()) {
      if (line.find(':') != std::string::npos) {
        texts.push_back(line);
      }
    }
    return texts;
  }

  void speak(const std::string& text, const std::string& language = "") {
    auto utterance = std::make_shared<SpeechUtterance>(text);
    if (auto voice = driver_->voiceWithLanguage(language)) {
      utterance->setVoice(std::move(*voice));
    }
    synthesizer_->speakUtterance(std::move(utterance));
  }

  std::vector<std::string> log() {
    base::Locked hold(*lock_);
    return *log_;
  }

  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<base::Mutex> lock_ = std::make_shared<base::Mutex>();
  const VoiceTable aVoices_{{{"aa", "v-aa"}}, false};
  Recorder recorder_;
  Turnstile turnstile_;
  std::unique_ptr<SynthesisDriver> driver_;
  std::unique_ptr<platform::SpeechSynthesizer> synthesizer_;
};

TEST_F(SynthesisDriverTest, TheFirstEngineOfferingATagSpeaksAtItsOwnRate) {
  start();
  awaitEngines();
  EXPECT_EQ(driver_->voiceWithLanguage("AA"), (SpeechSynthesisVoice{"AA", "a", "v-aa"}));
  EXPECT_EQ(driver_->voiceWithLanguage("bb"), (SpeechSynthesisVoice{"bb", "b", "v-bb"}));
  EXPECT_FALSE(driver_->voiceWithLanguage("cc").has_value());
  speak("loud", "aa");
  speak("loud", "bb");
  // Without a voice, or with one of no engine, the last engine speaks in its
  // default voice.
  speak("loud");
  auto stray = std::make_shared<SpeechUtterance>("loud");
  stray->setVoice({"aa", "gone", "v-aa"});
  synthesizer_->speakUtterance(stray);
  ASSERT_EQ(recorder_.await(8).size(), 8U);
  std::vector<std::string> played;
  for (const auto& line : log()) {
    if (line.rfind("open", 0) != 0) {
      played.push_back(line);
    }
  }
  // Faint lead-ins are not played: each utterance's audio starts with its
  // first loud sample, whatever its sign.
  EXPECT_THAT(played, ElementsAre("a:v-aa:loud", "write 1000 -2000 x2", "write 1000 2000 x10",
                                  "b:v-bb:loud", "write 2000 -2000 x2", "write 2000 2000 x10",
                                  "b::loud", "write 2000 -2000 x2", "write 2000 2000 x10",
                                  "b::loud", "write 2000 -2000 x2", "write 2000 2000 x10"));
}

// The start report means sound. An utterance with nothing loud in it still
// starts, once the engine is done with it, and then finishes.
TEST_F(SynthesisDriverTest, StartMeansSoundAndEveryUtteranceEndsOnce) {
  start();
  speak("faint");
  speak("loud");
  EXPECT_THAT(recorder_.await(4),
              ElementsAre("start faint", "finish faint", "start loud", "finish loud"));
}

// A voice that hands over a sentence's sound at once starts as soon as its
// first few milliseconds are with the output, not once all of it has
// played.
TEST_F(SynthesisDriverTest, SoundHandedOverWholeStartsWithItsFirstPart) {
  start();
  awaitEngines();
  speak("whole", "aa");
  ASSERT_EQ(recorder_.await(2).size(), 2U);
  std::vector<std::string> writes;
  for (const auto& line : log()) {
    if (line.rfind("write", 0) == 0) {
      writes.push_back(line);
    }
  }
  EXPECT_THAT(writes, ElementsAre("write 1000 2000 x256", "write 1000 2000 x744"));
}

// An engine that fails on a text costs that text alone: it ends cancelled,
// and started only if it was heard.
TEST_F(SynthesisDriverTest, AnEngineThatFailsCancelsItsTextAlone) {
  start();
  speak("fails");
  speak("breaks");
  speak("loud");
  EXPECT_THAT(recorder_.await(5), ElementsAre("cancel fails", "start breaks", "cancel breaks",
                                              "start loud", "finish loud"));
}

// A stop cuts the output at once and makes the engine's next hand-over fail,
// so a synthesis that would never end by itself ends; the next text is
// spoken in full.
TEST_F(SynthesisDriverTest, StopCutsTheOutputAndTheSynthesisShort) {
  start();
  speak("endless", "aa");
  ASSERT_THAT(recorder_.await(1), ElementsAre("start endless"));
  EXPECT_TRUE(synthesizer_->isSpeaking());
  EXPECT_TRUE(synthesizer_->stopSpeakingAtBoundary(platform::SpeechBoundary::immediate));
  EXPECT_FALSE(synthesizer_->isSpeaking());
  speak("loud", "aa");
  EXPECT_THAT(recorder_.await(4),
              ElementsAre("start endless", "cancel endless", "start loud", "finish loud"));
  const auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "cut 1000"), 1);
}

// Asking for a voice never waits for the engines: asked while they start, a
// voice is of the language alone, and its text is spoken by the first
// engine that offers the language as soon as that one has started, while
// the later ones are still starting.
TEST_F(SynthesisDriverTest, ATextWhileTheEnginesStartWaitsForItsOwnEngineAlone) {
  start(true, 0);
  EXPECT_EQ(driver_->voiceWithLanguage("aa"), (SpeechSynthesisVoice{"aa", "", ""}));
  speak("loud", "aa");
  turnstile_.let(1);
  EXPECT_THAT(recorder_.await(2), ElementsAre("start loud", "finish loud"));
  EXPECT_EQ(driver_->voiceWithLanguage("bb"), (SpeechSynthesisVoice{"bb", "", ""}));
  speak("faint", "bb");
  speak("faint");
  turnstile_.let(1);
  EXPECT_THAT(recorder_.await(6), ElementsAre("start loud", "finish loud", "start faint",
                                              "finish faint", "start faint", "finish faint"));
  EXPECT_THAT(spoken(), ElementsAre("a:v-aa:loud", "b:v-bb:faint", "b::faint"));
}

// A text cut off while the engine it needs is still starting gets its end
// report at once, by a stop or by the next text, without waiting for the
// engine.
TEST_F(SynthesisDriverTest, ATextCutWhileItsEngineStartsEndsAtOnce) {
  start(true, 1);
  speak("loud", "bb");
  EXPECT_TRUE(synthesizer_->isSpeaking());
  EXPECT_TRUE(synthesizer_->stopSpeakingAtBoundary(platform::SpeechBoundary::immediate));
  EXPECT_THAT(recorder_.await(1), ElementsAre("cancel loud"));
  speak("faint");
  synthesizer_->stopSpeakingAtBoundary(platform::SpeechBoundary::immediate);
  speak("faint", "aa");
  EXPECT_THAT(recorder_.await(4),
              ElementsAre("cancel loud", "cancel faint", "start faint", "finish faint"));
  EXPECT_THAT(spoken(), ElementsAre("a:v-aa:faint"));
}

// A text in a language that an engine's voices, known before it starts,
// leave out never waits for that engine: spoken by a later engine while the
// first is still starting.
TEST_F(SynthesisDriverTest, ATextNeverWaitsForAnEngineThatCannotSpeakIt) {
  start(true, 0, true);
  EXPECT_EQ(driver_->voiceWithLanguage("bb"), (SpeechSynthesisVoice{"bb", "", ""}));
  speak("loud", "bb");
  speak("faint");
  turnstile_.let(1);
  EXPECT_THAT(recorder_.await(4),
              ElementsAre("start loud", "finish loud", "start faint", "finish faint"));
  EXPECT_EQ(driver_->voiceWithLanguage("aa"), (SpeechSynthesisVoice{"aa", "", ""}));
  speak("loud", "aa");
  turnstile_.let(1);
  EXPECT_THAT(recorder_.await(6), ElementsAre("start loud", "finish loud", "start faint",
                                              "finish faint", "start loud", "finish loud"));
  EXPECT_THAT(spoken(), ElementsAre("b:v-bb:loud", "b::faint", "a:v-aa:loud"));
}

// A stop reaches an engine that waits on something other than its sink:
// its text ends at once, with its report, and the next text is spoken by
// the same engine in full.
TEST_F(SynthesisDriverTest, AStopReachesAnEngineThatWaits) {
  start();
  speak("waits", "aa");
  ASSERT_THAT(recorder_.await(1), ElementsAre("start waits"));
  synthesizer_->stopSpeakingAtBoundary(platform::SpeechBoundary::immediate);
  EXPECT_THAT(recorder_.await(2), ElementsAre("start waits", "cancel waits"));
  speak("loud", "aa");
  EXPECT_THAT(recorder_.await(4),
              ElementsAre("start waits", "cancel waits", "start loud", "finish loud"));
  const auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "a cut"), 1);
}

TEST_F(SynthesisDriverTest, WithoutAnOutputEachUtteranceIsCancelledInOrder) {
  start(false);
  speak("loud", "aa");
  speak("loud", "bb");
  EXPECT_THAT(recorder_.await(2), ElementsAre("cancel loud", "cancel loud"));
  EXPECT_EQ(log(), std::vector<std::string>{});
}

}  // namespace

}  // namespace platform::synthesis
