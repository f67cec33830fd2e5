// Threads: the process tests run runSayline on a thread of their own, which
// becomes the fake main queue, while the test thread runs the background
// reader; everything they share is behind the fakes' locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_synthesis.h"
#include "sayline/sayline.h"
#include "tests/unit/eventually.h"

namespace sayline {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kReady = "{\"type\":\"ready\"}\n";
const std::string kStarted = "{\"type\":\"started\"}\n";
const std::string kDone = "{\"type\":\"done\"}\n";

class SaylineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::fake::resetSynthesis();
  }
  void TearDown() override { session_.reset(); }

  // What runSayline sets up, without handing the thread to the main queue.
  void install() {
    session_ = std::make_unique<TTSSession>();
    platform::fake::clearCallLog();
  }

  // Runs the main queue until the process exits; the exit status, if it did.
  static std::optional<int> runMainQueueToExit() {
    try {
      platform::fake::runMainQueue();
    } catch (const platform::fake::ProcessExit& exit) {
      return exit.status;
    }
    return std::nullopt;
  }

  // What reached the synthesizer, the process exit included.
  static std::vector<std::string> synthesizerEffects() {
    std::vector<std::string> effects;
    for (const std::string& call : platform::fake::callLog()) {
      if (call.starts_with("SpeechSynthesizer.speakUtterance(") ||
          call.starts_with("SpeechSynthesizer.stopSpeakingAtBoundary(") ||
          call.starts_with("exitProcess(")) {
        effects.push_back(call.substr(call.find('.') + 1));
      }
    }
    return effects;
  }

  std::unique_ptr<TTSSession> session_;
};

// --- The command loop ---------------------------------------------------------

struct CommandCase {
  const char* name;
  std::string input;
  std::vector<std::string> effects;
};

const std::string kExit = "exitProcess(0)";
const std::string kStop = "stopSpeakingAtBoundary(immediate)";

std::string speaks(const std::string& text) {
  return "speakUtterance(" + text + ")";
}

TEST_F(SaylineTest, ClassifiesEachLine) {
  const std::vector<std::string> ignored = {kStop, kExit};
  const std::vector<std::string> stopped = {kStop, kStop, kExit};
  const std::vector<std::string> spokeHi = {speaks("hi"), kStop, kExit};
  const std::vector<CommandCase> cases = {
      {"not JSON", "hello\n", ignored},
      {"syntax error", "{\"text\":\"hi\"\n", ignored},
      {"two JSON texts", "{\"text\":\"hi\"} {}\n", ignored},
      {"array holding a command", "[{\"text\":\"hi\"}]\n", ignored},
      {"string", "\"hi\"\n", ignored},
      {"number", "42\n", ignored},
      {"null", "null\n", ignored},
      {"boolean", "true\n", ignored},
      {"empty line", "\n", ignored},
      {"empty object", "{}\n", ignored},
      {"stop", "{\"action\":\"stop\"}\n", stopped},
      {"stop with a text", "{\"action\":\"stop\",\"text\":\"hi\"}\n", stopped},
      {"STOP with a text", "{\"action\":\"STOP\",\"text\":\"hi\"}\n", spokeHi},
      {"STOP alone", "{\"action\":\"STOP\"}\n", ignored},
      {"padded stop with a text", "{\"action\":\" stop\",\"text\":\"hi\"}\n", spokeHi},
      {"padded stop alone", "{\"action\":\" stop\"}\n", ignored},
      {"numeric action with a text", "{\"action\":1,\"text\":\"hi\"}\n", spokeHi},
      {"text", "{\"text\":\"hi\"}\n", spokeHi},
      {"numeric text", "{\"text\":42}\n", ignored},
      {"empty text", "{\"text\":\"\"}\n", ignored},
      {"text of spaces", "{\"text\":\"   \"}\n", {speaks("   "), kStop, kExit}},
      {"extra members", "{\"voice\":\"x\",\"text\":\"hi\",\"rate\":[2]}\n", spokeHi},
      {"CRLF", "{\"text\":\"hi\"}\r\n", spokeHi},
      {"last line without LF", "{\"text\":\"hi\"}", spokeHi},
      {"invalid UTF-8 in the text",
       "{\"text\":\"a\xff z\"}\n",
       {speaks("a\xEF\xBF\xBD z"), kStop, kExit}},
      {"stop then text",
       "{\"action\":\"stop\"}\n{\"text\":\"hi\"}\n",
       {kStop, speaks("hi"), kStop, kExit}},
      // Numbers beyond a double's range are still numbers of a valid text.
      {"a member of 1e400", "{\"n\":1e400,\"text\":\"hi\"}\n", spokeHi},
      {"an integer of 401 digits", "{\"n\":[-" + std::string(401, '9') + "],\"text\":\"hi\"}\n",
       spokeHi},
      {"1e400 in the text", "{\"text\":\"1e400\"}\n", {speaks("1e400"), kStop, kExit}},
      {"1e400 after an escaped quote",
       "{\"text\":\"a\\\"1e400\",\"n\":-1e400}\n",
       {speaks("a\"1e400"), kStop, kExit}},
      {"a number of bad form", "{\"n\":1e400e,\"text\":\"hi\"}\n", ignored},
      {"a byte order mark", "\xEF\xBB\xBF{\"text\":\"hi\"}\n", spokeHi},
      // A line that cannot become a command is dropped as it streams, and
      // the next line is read.
      {"a long line of nothing", std::string(std::size_t{1} << 20, '\0') + "\n{\"text\":\"hi\"}\n",
       spokeHi},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    install();
    platform::fake::setStandardInput({c.input});

    runCommandLoop(*session_);
    EXPECT_EQ(runMainQueueToExit(), 0);

    EXPECT_EQ(synthesizerEffects(), c.effects);
    // Nothing was reported, so nothing may be written: the reader never writes.
    EXPECT_THAT(platform::fake::standardOutputWrites(), IsEmpty());
  }
}

// --- speakText -------------------------------------------------------------------

TEST_F(SaylineTest, SpeakTextStopsOnlyWhileSpeakingAndSetsVoiceOnlyWhenFound) {
  install();
  platform::fake::setVoiceLanguages({"en-US", "de-DE"});

  // Nothing spoken, no preferred language: "en-US", which has a voice, and
  // no stop.
  session_->speakText("one");
  EXPECT_THAT(synthesizerEffects(), ElementsAre(speaks("one")));

  // Speaking, and the first language has no voice: the stop comes before the
  // text, and no later language is tried.
  platform::fake::setPreferredLanguages({"fr-FR", "en-US"});
  session_->speakText("two");
  EXPECT_THAT(synthesizerEffects(), ElementsAre(speaks("one"), kStop, speaks("two")));

  // The languages are read anew for every text.
  platform::fake::setPreferredLanguages({"de-DE"});
  session_->speakText("three");

  const auto utterances = platform::fake::spokenUtterances();
  ASSERT_EQ(utterances.size(), 3U);
  EXPECT_EQ(utterances[0]->voice()->name, "en-US");
  EXPECT_FALSE(utterances[1]->voice().has_value());
  EXPECT_EQ(utterances[2]->voice()->name, "de-DE");
  for (const auto& utterance : utterances) {
    EXPECT_EQ(utterance->rate(), platform::kSpeechUtteranceDefaultSpeechRate);
    EXPECT_EQ(utterance->pitchMultiplier(), 1.0F);
  }
}

// --- TTSDelegate ------------------------------------------------------------------

TEST_F(SaylineTest, EachReportWritesOneLineFromAnyThread) {
  install();
  session_->speakText("hi");
  const std::vector<std::pair<void (*)(), std::string>> reports = {
      {platform::fake::reportStart, kStarted},
      {platform::fake::reportFinish, kDone},
      {platform::fake::reportCancel, kDone}};
  for (const auto& [report, line] : reports) {
    platform::fake::clearStandardOutput();
    std::thread(report).join();
    EXPECT_THAT(platform::fake::standardOutputWrites(), ElementsAre(line));
  }
}

// --- The whole process ---------------------------------------------------------------

// Runs runSayline on a thread that becomes the main queue; the test thread
// plays the background reader.
class SaylineProcess {
 public:
  SaylineProcess()
      : main_([this] {
          try {
            runSayline();
          } catch (const platform::fake::ProcessExit& exit) {
            status_ = exit.status;
          }
        }) {}
  ~SaylineProcess() {
    if (main_.joinable()) {
      main_.join();
    }
  }
  SaylineProcess(const SaylineProcess&) = delete;
  SaylineProcess& operator=(const SaylineProcess&) = delete;

  // Waits until the main thread belongs to the main queue; false when it
  // never does.
  static bool awaitDispatchMain() {
    return unit_test::eventually([] {
      const auto log = platform::fake::callLog();
      return std::find(log.begin(), log.end(), "dispatchMain") != log.end();
    });
  }

  // Runs the reader to the end of input and waits for the process to exit.
  std::optional<int> readToExit() {
    platform::fake::runBackgroundTasks();
    main_.join();
    return status_;
  }

 private:
  std::optional<int> status_;
  std::thread main_;
};

TEST_F(SaylineTest, ReadyComesFirstBeforeAnyRead) {
  platform::fake::setStandardInput({"{\"text\":\"hi\"}\n"});
  SaylineProcess process;
  EXPECT_TRUE(SaylineProcess::awaitDispatchMain());

  // By the time the main thread is the main queue's, "ready" has been
  // written and nothing has been read yet.
  EXPECT_THAT(platform::fake::standardOutputWrites(), ElementsAre(kReady));
  EXPECT_EQ(platform::fake::standardInputReads(), 0U);
  EXPECT_EQ(process.readToExit(), 0);
}

struct RunCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> effects;
};

// The host may get no "started" or "done" for texts cut off by the end of
// input, so only what reached the synthesizer is checked.
TEST_F(SaylineTest, EndOfInputStopsWhatWasHandedOverAndExitsZero) {
  const std::vector<RunCase> cases = {
      {"nothing", {}, {kStop, kExit}},
      {"a text", {"{\"text\":\"one\"}\n"}, {speaks("one"), kStop, kExit}},
      {"three texts in one read",
       {"{\"text\":\"one\"}\n{\"text\":\"two\"}\n{\"text\":\"three\"}\n"},
       {speaks("one"), kStop, speaks("two"), kStop, speaks("three"), kStop, kExit}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    platform::fake::setStandardInput(c.input);
    SaylineProcess process;
    EXPECT_TRUE(SaylineProcess::awaitDispatchMain());

    EXPECT_EQ(process.readToExit(), 0);
    EXPECT_EQ(synthesizerEffects(), c.effects);
    EXPECT_THAT(platform::fake::standardOutputWrites(), ElementsAre(kReady));
  }
}

}  // namespace

}  // namespace sayline
