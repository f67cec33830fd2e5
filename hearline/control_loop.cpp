// Process entry, the control loop and the exit task.
//
// Threads: hearlineMain runs on the main thread, which it hands to the main
// queue; the start task and stopAndExit run on the main queue; runControlLoop
// runs on one background reader, which blocks in its reads, touches no
// session field and only posts to the main queue.
#include "hearline/control_loop.h"

#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/queues.h"
#include "platform/standard_streams.h"

namespace hearline {

namespace {

constexpr std::string_view kStopWord = "stop";
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

}  // namespace

bool StopLineDetector::push(char byte) {
  if (byte == '\n') {
    return endLine();
  }
  if (state_ == State::other) {
    return false;
  }
  switch (decoder_.push(byte)) {
    case base::Utf8Decoder::Step::incomplete:
      break;
    case base::Utf8Decoder::Step::codePoint:
      take(decoder_.codePoint());
      break;
    case base::Utf8Decoder::Step::illFormed:
      state_ = State::other;
      break;
  }
  return false;
}

bool StopLineDetector::endLine() {
  // A sequence cut short by the end of the line is ill-formed.
  const bool stops =
      !decoder_.midSequence() &&
      ((state_ == State::word && matched_ == kStopWord.size()) || state_ == State::trailing);
  decoder_.reset();
  state_ = State::leading;
  matched_ = 0;
  return stops;
}

void StopLineDetector::take(char32_t c) {
  if (common::isWhitespaceOrNewline(c)) {
    if (state_ == State::word) {
      state_ = matched_ == kStopWord.size() ? State::trailing : State::other;
    }
    return;
  }
  // ASCII lower-casing gives the same answer as full Unicode lower-casing for
  // this comparison: no character outside ASCII lower-cases to any of the
  // letters s, t, o, p (those that lower-case into ASCII at all, U+212A KELVIN
  // SIGN and U+0130, give "k" and "i" plus U+0307), so a line that holds one
  // can never read "stop" either way.
  const char32_t lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  if (state_ == State::trailing || matched_ == kStopWord.size() ||
      lower != static_cast<char32_t>(kStopWord[matched_])) {
    state_ = State::other;
    return;
  }
  state_ = State::word;
  ++matched_;
}

bool isStopLine(std::string_view line) {
  StopLineDetector detector;
  for (const char byte : line) {
    // A line feed inside the line is white space like any other, not its end.
    detector.push(byte == '\n' ? '\v' : byte);
  }
  return detector.endLine();
}

void runControlLoop(const std::shared_ptr<STTSession>& session) {
  StopLineDetector detector;
  std::vector<char> chunk(kReadChunk);
  // The end of input, or a failure to read it, counts as the stop line.
  for (bool stop = false; !stop;) {
    const std::size_t got = platform::readStandardInput(chunk.data(), chunk.size());
    stop = got == 0;
    for (std::size_t i = 0; i < got && !stop; ++i) {
      stop = detector.push(chunk[i]);
    }
  }
  platform::postToMainQueue([session] { stopAndExit(*session); });
}

void stopAndExit(STTSession& session) {
  session.stop();
  platform::exitProcess(0);
}

void launchHearline(const std::shared_ptr<STTSession>& session) {
  platform::postToMainQueue([session] { session->start(); });
  platform::runInBackground([session] { runControlLoop(session); });
}

void hearlineMain() {
  // Created once and never destroyed: stopAndExit ends the process with the
  // timer, capture and recognition threads still running, so no destructor
  // may run under them.
  static const auto* const session =
      new std::shared_ptr<STTSession>(std::make_shared<STTSession>());
  launchHearline(*session);
  platform::dispatchMain();
}

}  // namespace hearline
