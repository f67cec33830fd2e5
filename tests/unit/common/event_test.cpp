/*
 * Runs the event writers with the process's real standard output turned into a pipe, then checks
 * the bytes that came through. A test builds a StdoutCapture, emits its events and calls finish or
 * lines, which puts standard output back before handing over the text. Lines are then mostly
 * parsed as JSON, so a torn or merged line shows as a parse error or a wrong count. One capture
 * should be alive at a time, since descriptor 1 belongs to the whole process.
 */
#include "common/event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace common {

namespace {

// Sends standard output into a pipe for as long as it lives; a thread drains
// the pipe so writers never stall on a full pipe.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text still waiting in stdio's buffer would otherwise be flushed into the pipe later and be
    // taken for captured output.
    std::fflush(stdout);
    int fds[2];
    if (::pipe(fds) != 0) {
      throw std::runtime_error("pipe");
    }
    // Once fds[1] is closed, descriptor 1 is the only write end left. finish relies on this:
    // putting the saved descriptor back closes that last write end, so read returns 0 and the
    // reader's loop stops. Another open write end would leave the join waiting forever.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buffer[1 << 16];
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        data_.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(fd);
    });
  }
  // A failed ASSERT returns from the test early; standard output must still come back, and
  // destroying a thread that was not joined would end the program.
  ~StdoutCapture() { finish(); }

  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written while capturing.
  std::string finish() {
    // saved_ also tells whether the capture is still running, so a second call, such as the
    // destructor's, skips the restoring and joining.
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      // The reader thread appends to data_ without a lock, so data_ may be read only after this
      // join.
      reader_.join();
    }
    return data_;
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(finish());
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string data_;
};

TEST(Emit, ReadyIsExactlySeventeenBytes) {
  StdoutCapture capture;
  emitReady();
  const std::string out = capture.finish();
  EXPECT_EQ(out, "{\"type\":\"ready\"}\n");
  EXPECT_EQ(out.size(), 17u);
}

TEST(Emit, AwkwardTextsRoundTripOnOneLine) {
  const std::vector<std::string> texts = {
      "say \"hi\"",
      "back\\slash",
      "tab\there",
      "line\nfeed",
      "cr\r\nlf",
      "sep\xE2\x80\xA8 rest",
      "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC",
      "emoji \xF0\x9F\x98\x80",
      "nul\x01 control\x1F",
      "/solidus/",
      "",
  };
  StdoutCapture capture;
  for (const auto& text : texts) {
    emitPartial(text);
  }
  const std::string out = capture.finish();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), texts.size()) << "one line per event, nothing else";
  // getline also gives a last line that lacks its line feed, so the count of lines alone would
  // miss a missing terminator. Counting the line feeds catches it.
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto json = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(json.at("type"), "partial");
    EXPECT_EQ(json.at("text").get<std::string>(), texts[i]);
    EXPECT_EQ(json.size(), 2u);
    // Compact: the only line feed is the last byte and tokens have no padding.
    EXPECT_EQ(lines[i].find("\": "), std::string::npos);
    EXPECT_EQ(lines[i].find("\", \""), std::string::npos);
  }
}

TEST(Emit, EveryBuilderWritesItsTypeAndMember) {
  StdoutCapture capture;
  emitFinal("done talking");
  emitError(audioEngineFailedMessage("Connection refused"));
  emitLevel(0.125);
  emitError(kNotAuthorizedMessage);
  emitError(kRecognizerUnavailableMessage);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 5u);
  const auto parsed = [&](std::size_t i) { return nlohmann::json::parse(lines[i]); };
  EXPECT_EQ(parsed(0), (nlohmann::json{{"type", "final"}, {"text", "done talking"}}));
  EXPECT_EQ(parsed(1),
            (nlohmann::json{{"type", "error"},
                            {"message", "Audio engine failed to start: Connection refused"}}));
  EXPECT_EQ(parsed(2), (nlohmann::json{{"type", "level"}, {"rms", 0.125}}));
  EXPECT_EQ(parsed(3)["message"],
            "Speech recognition not authorized. Grant permission in System Settings > Privacy & "
            "Security > Speech Recognition.");
  EXPECT_EQ(parsed(4)["message"], "Speech recognizer unavailable");
}

TEST(Emit, LevelsKeepFullPrecisionAndBothMembers) {
  // 0.1 + 0.2 is the double 0.30000000000000004, which needs 17 significant digits. A writer that
  // rounded to 15 would give back 0.3 and fail the exact comparison below.
  const std::vector<double> levels = {0.0, 0.5, 2.0, 1e-300, 0.1 + 0.2, 123456.789};
  StdoutCapture capture;
  for (int round = 0; round < 50; ++round) {
    for (double level : levels) {
      emitLevel(level);
    }
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 50 * levels.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto json = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(json.at("type"), "level");
    EXPECT_EQ(json.at("rms").get<double>(), levels[i % levels.size()]);
  }
}

TEST(Emit, UnencodableEventsAreDroppedAndTheNextIsWritten) {
  StdoutCapture capture;
  // JSON has no number for NaN or the infinities. The texts further down fail as UTF-8: FF occurs
  // in no sequence, E2 82 lacks its third byte, and ED A0 80 encodes a surrogate. Of the eight
  // events, two are left.
  emitLevel(std::numeric_limits<double>::quiet_NaN());
  emitLevel(std::numeric_limits<double>::infinity());
  emitLevel(-std::numeric_limits<double>::infinity());
  emitLevel(0.25);
  emitFinal("bad \xFF byte");
  emitPartial("cut \xE2\x82");
  emitError("\xED\xA0\x80 surrogate");
  emitFinal("fine");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0]), (nlohmann::json{{"type", "level"}, {"rms", 0.25}}));
  EXPECT_EQ(nlohmann::json::parse(lines[1]), (nlohmann::json{{"type", "final"}, {"text", "fine"}}));
}

TEST(Emit, ConcurrentLinesLongerThanAPipeHoldArriveWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 8;
  // A text this long cannot enter the pipe at once; it goes in by parts as the reader drains it.
  // Another thread's line could slip between those parts unless the writer keeps each line
  // together.
  constexpr std::size_t kTextBytes = (1u << 20) + 4097;  // over 1 MiB, far over a pipe's 64 KiB
  StdoutCapture capture;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread repeats a letter of its own, so a second letter within one text betrays mixed
      // lines.
      const std::string text(kTextBytes, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) {
        emitPartial(text);
        emitLevel(t);  // short lines between the long ones
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach * 2));
  std::vector<int> longLines(kThreads, 0);
  for (const auto& line : lines) {
    const auto json = nlohmann::json::parse(line);  // throws on a torn line
    if (json.at("type") == "partial") {
      const std::string text = json.at("text");
      ASSERT_EQ(text.size(), kTextBytes);
      const char letter = text[0];
      ASSERT_EQ(text.find_first_not_of(letter), std::string::npos) << "lines interleaved";
      // The letter gives back its thread: 'c' - 'a' is 2, so the line counts for thread 2.
      ++longLines[letter - 'a'];
    }
  }
  for (int count : longLines) {
    EXPECT_EQ(count, kLinesEach);
  }
}

}  // namespace

}  // namespace common
