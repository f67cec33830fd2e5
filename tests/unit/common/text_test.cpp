/*
 * Feeds byte sequences to the line reader, the UTF-8 helpers and the white space trimming, and
 * compares the results with tables. The reader's tests mostly go through readAll, which serves a
 * list of chunks as the byte source, never more than one chunk per read, and collects lines until
 * the reader reports the end. A case thus decides exactly where reads cut a line, a CRLF pair or a
 * character. Given limits, the same helper covers lines skipped for their length or their first
 * bytes.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace common {

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Every line the reader gives for the chunks, with `limits` when given.
std::vector<std::string> readAll(
    std::vector<std::string> chunks,
    std::optional<std::pair<std::size_t, InputLineReader::MayBeWanted>> limits = std::nullopt) {
  std::size_t next = 0;
  std::size_t offset = 0;
  InputLineReader::ByteSource source = [&](char* buffer, std::size_t capacity) -> std::size_t {
    // Zero bytes signals the end of input. An empty chunk would return zero as well, so the cases
    // must not hold one.
    if (next == chunks.size()) {
      return 0;
    }
    const std::string& chunk = chunks[next];
    // A chunk larger than the reader's buffer is handed out in parts: offset keeps the place, and
    // next moves on only when the chunk is used up.
    const std::size_t n = std::min(capacity, chunk.size() - offset);
    chunk.copy(buffer, n, offset);
    offset += n;
    if (offset == chunk.size()) {
      ++next;
      offset = 0;
    }
    return n;
  };
  InputLineReader reader =
      limits ? InputLineReader(source, limits->first, limits->second) : InputLineReader(source);
  std::vector<std::string> lines;
  while (auto line = reader.readLine()) {
    lines.push_back(*line);
  }
  EXPECT_FALSE(reader.readLine().has_value()) << "the end stays the end";
  return lines;
}

struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

TEST(InputLineReader, Framing) {
  // A carriage return goes only when a line feed follows it directly. Invalid bytes are replaced
  // by maximal subpart: F1 80 80 is the start of a valid sequence and becomes one U+FFFD, but A0
  // may not follow ED, so ED A0 80 becomes three.
  const std::vector<FramingCase> cases = {
      {"line feeds", {"stop\nnext\n"}, {"stop", "next"}},
      {"carriage return before line feed", {"stop\r\nnext\r\n"}, {"stop", "next"}},
      {"CRLF split across reads", {"stop\r", "\nnext\n"}, {"stop", "next"}},
      {"lone carriage return stays", {"a\rb\n"}, {"a\rb"}},
      {"two carriage returns lose one", {"a\r\r\n"}, {"a\r"}},
      {"last line without line feed", {"one\ntwo"}, {"one", "two"}},
      {"last line ending in a carriage return", {"one\r"}, {"one\r"}},
      {"empty lines", {"\n\n\r\n"}, {"", "", ""}},
      {"nothing at all", {}, {}},
      {"line spread over reads", {"st", "o", "p\n"}, {"stop"}},
      {"NUL bytes stay", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}},
      {"lone invalid byte", {"\xFF\n"}, {kFFFD}},
      {"truncated sequence before line feed", {"a\xE2\x82\n"}, {"a" + kFFFD}},
      {"truncated sequence at the end", {"a\xE2\x82"}, {"a" + kFFFD}},
      {"sequence split across reads", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}},
      {"overlong two bytes", {"\xC0\xAF\n"}, {kFFFD + kFFFD}},
      {"surrogate", {"\xED\xA0\x80\n"}, {kFFFD + kFFFD + kFFFD}},
      {"above U+10FFFF", {"\xF4\x90\x80\x80\n"}, {kFFFD + kFFFD + kFFFD + kFFFD}},
      {"maximal subparts",
       {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64\n"},
       {"a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d"}},
      {"valid four-byte sequence", {"\xF0\x9F\x98\x80\n"}, {"\xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.chunks), c.lines) << c.name;
  }
}

TEST(InputLineReader, SixteenMebibyteLine) {
  const std::string big(16u << 20, 'x');
  std::vector<std::string> chunks;
  // 16 MiB is 16,777,216 bytes, which makes 167 chunks of 100,000 and a last one of 77,216, since
  // substr stops at the end of the string.
  for (std::size_t at = 0; at < big.size(); at += 100'000) {
    chunks.push_back(big.substr(at, 100'000));
  }
  chunks.emplace_back("\nafter\n");
  const auto lines = readAll(chunks);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), big.size());
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], "after");
}

// Lines past the longest, or refused by their first bytes, are skipped
// whole, however they are cut into reads; the lines around them are not.
TEST(InputLineReader, SkipsLinesTooLongOrUnwanted) {
  // An empty start is accepted, as it holds nothing yet that speaks against the line.
  const auto braced = [](std::string_view start) { return start.empty() || start[0] == '{'; };
  const std::string endless(std::size_t{3} << 20, 'a');
  // The longest line allowed is 8 bytes: "{2345678" has exactly 8 and is kept, "{23456789" has 9
  // and is dropped. In the second row, the first two reads already bring 3 + 7 = 10 bytes, and the
  // rest up to the line feed must be skipped too, not taken for a new line.
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"at the longest, and one past it", {"{2345678\n{23456789\n{x\n"}, {"{2345678", "{x"}},
      {"past the longest over many reads", {"{12", "3456789", "0123", "\n{ok", "\n"}, {"{ok"}},
      {"refused by its start", {"x{\n{ok\n"}, {"{ok"}},
      {"refused, over many reads", {"x", endless, endless, "\r\n", "{ok"}, {"{ok"}},
      {"refused, to the end of the input", {"{ok\n", "x", endless}, {"{ok"}},
      {"too long, to the end of the input", {"{ok\n", "{", endless}, {"{ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.chunks, std::pair{std::size_t{8}, braced}), c.lines);
  }
}

TEST(InputLineReader, ReadsNoFurtherThanItNeeds) {
  int reads = 0;
  // This source never ends and gives one line feed per read. A reader that tried to fill its
  // buffer before looking for a line would read again, and on live input it would hold back a
  // finished line.
  InputLineReader reader([&](char* buffer, std::size_t) -> std::size_t {
    ++reads;
    buffer[0] = '\n';
    return 1;
  });
  ASSERT_EQ(reader.readLine(), std::string());
  EXPECT_EQ(reads, 1);
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(base::isValidUtf8(""));
  EXPECT_TRUE(base::isValidUtf8("plain \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"));
  // In turn: a continuation byte with no lead, a lead byte with nothing after it, the surrogate
  // U+DFFF, and a lead byte for values above U+10FFFF.
  EXPECT_FALSE(base::isValidUtf8("\x80"));
  EXPECT_FALSE(base::isValidUtf8("\xC3"));
  EXPECT_FALSE(base::isValidUtf8("\xED\xBF\xBF"));
  EXPECT_FALSE(base::isValidUtf8("\xF5\x80\x80\x80"));
  EXPECT_EQ(base::repairUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Trim, WhitespaceAndNewlineSet) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the ends are trimmed; white space between words stays as it is. U+200A and U+200B both
  // begin with E2 80 and differ only in the last byte, 8A against 8B, so the trimming has to judge
  // whole characters, not single bytes.
  const std::vector<Case> cases = {
      {"  hello world \n", "hello world"},
      {"\t\v\f\r\n stop \r", "stop"},
      {"\xC2\xA0stop\xE3\x80\x80", "stop"},  // U+00A0, U+3000
      {"\xC2\x85x\xE2\x80\xA8", "x"},        // U+0085, U+2028
      {"\xE2\x80\xA9x\xE1\x9A\x80", "x"},    // U+2029, U+1680
      {"\xE2\x80\x80\xE2\x80\x8A x \xE2\x80\xAF\xE2\x81\x9F",
       "x"},  // U+2000, U+200A, U+202F, U+205F
      {"a  b", "a  b"},
      {"  a \xC2\xA0 b  ", "a \xC2\xA0 b"},
      {"", ""},
      {" \t\n", ""},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is a format character, not a space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},  // U+180E has not been a space since Unicode 6.3
      {"x\xC2\xA0", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhitespaceAndNewlines(c.in), c.out) << "input: " << c.in;
  }
}

}  // namespace

}  // namespace common
