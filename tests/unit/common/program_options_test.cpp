#include "common/program_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
namespace {

Asked askedBy(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  return askedOf(argv);
}

TEST(ProgramOptions, TheFirstOfHelpAndVersionIsAnsweredAndAnythingElseIgnored) {
  const struct {
    std::vector<std::string> arguments;
    Asked asked;
  } cases[] = {
      {{}, Asked::nothing},
      {{"--help"}, Asked::help},
      {{"--version"}, Asked::version},
      {{"--version", "--help"}, Asked::version},
      {{"x", "--help"}, Asked::help},
      // Only the exact spellings count, and none after "--".
      {{"-h", "-v", "--HELP", "--help=1", "help"}, Asked::nothing},
      {{"--", "--help"}, Asked::nothing},
      // The argument a program starts its own helper processes with.
      {{"--serve-decoder", "5"}, Asked::nothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(askedBy(c.arguments), c.asked) << testing::PrintToString(c.arguments);
  }
}

}  // namespace
}  // namespace common
