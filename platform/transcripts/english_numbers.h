// English numbers as a person writes them: which words of a transcript read
// as a number, and its digits. Part of the English formatter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::transcripts::english {

using Words = std::vector<std::string_view>;

// A number read from words[start, end).
struct Number {
  std::int64_t value = 0;
  std::size_t end = 0;
  bool ordinal = false;
  // An "and" inside it joins its parts ("one hundred and two thousand"), one
  // that could also have joined two numbers.
  bool joinedByAnd = false;
};

// One stretch of the transcript: a number read from words[start, end), or a
// single word.
struct Stretch {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<Number> number = std::nullopt;
  bool percent = false;
  bool year = false;
  // Ends in "second" right after another number word ("thirty second"),
  // which may be the unit of time rather than an ordinal.
  bool secondMayBeTime = false;
};

// The words cut into numbers and single words. Numbers that can be read
// several ways keep their words: each of those comes out as a single word.
std::vector<Stretch> numberStretches(const Words& words);

// The digits for a number, or nothing when its words stay: one to nine, and
// "first" to "ninth", are written as words.
std::optional<std::string> digitsFor(const Stretch& stretch);

// "twenty", "hundred", "first", ...: a word that says a number or part of one.
bool isNumberWord(std::string_view word);
bool isMonth(std::string_view word);
// Whether `word` is one of `list`.
bool isOneOf(std::string_view word, std::initializer_list<std::string_view> list);

}  // namespace platform::transcripts::english
