// Prints how long the English formatter takes to read its word lists, once,
// and to write one transcript, in microseconds: the LibriVox transcriptions
// and a few spoken numbers, each formatted many times.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/services/word_lists.h"
#include "platform/transcripts/transcript_format.h"

int main() {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> transcripts = {
      "i think it's twenty five past three",
      "two thousand and twenty six was the year doctor smith turned one hundred and third",
      "nineteen eighty four",
      "we counted three hundred and fifty thousand people in nineteen eighty four",
      "a thirty second delay before the twenty second of june",
      "see the doctor monday between one hundred and two thousand",
      "aged sixteen seventeen in the nineteen eighties with twenty five percent",
  };
  std::ifstream listing("/usr/share/pocketsphinx/test/data/librivox/transcription");
  for (std::string line; std::getline(listing, line);) {
    // "<s> words </s> (file)"
    const std::size_t open = line.find("<s> ");
    const std::size_t close = line.find(" </s>");
    if (open != std::string::npos && close != std::string::npos) {
      transcripts.push_back(line.substr(open + 4, close - open - 4));
    }
  }
  // The lists are read as the formatter is made, and the first transcript
  // waits for them.
  const auto loadStart = Clock::now();
  const auto formatter = platform::transcripts::formatterFor("en-US", platform::dict::wordLists());
  std::size_t written = formatter->format("").size();
  const auto loadEnd = Clock::now();
  constexpr int kRounds = 20000;
  const auto start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& transcript : transcripts) {
      written += formatter->format(transcript).size();
    }
  }
  const auto end = Clock::now();
  const double perTranscriptUs =
      std::chrono::duration<double, std::micro>(end - start).count() /
      (static_cast<double>(kRounds) * static_cast<double>(transcripts.size()));
  std::printf("%.1f %.2f %zu\n",
              std::chrono::duration<double, std::milli>(loadEnd - loadStart).count(),
              perTranscriptUs, written);
  return 0;
}
