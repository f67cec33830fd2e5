// Threads: no state; see word_list.h.
#include "platform/transcripts/word_list.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace platform::transcripts::english {

namespace {

// 64 * 1,048,576 = 67,108,864 bytes; a file of exactly this size is still read.
constexpr std::uintmax_t kLargestWordList = std::uintmax_t{64} << 20;

}  // namespace

// A failure comes back as empty text, for which readSpellings returns no spellings.
std::string wordListText(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kLargestWordList) {
    return {};
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::ifstream file(path, std::ios::binary);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Keeps only the bytes read, so a file that did not open, or shrank after file_size, leaves no
  // trailing NULs.
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return text;
}

}  // namespace platform::transcripts::english
