/*
 * Scans the arguments for the first option that counts, builds the whole answer as one text,
 * writes it with a single call and ends the process. When neither option is given, control returns
 * to the caller with nothing written.
 */
#include "common/program_options.h"

#include <cstdlib>
#include <string>

#include "platform/standard_streams.h"

namespace common {

Asked askedOf(std::span<char* const> arguments) {
  for (const char* argument : arguments) {
    // A null entry is read as an empty argument, since a string_view must not be built from a null
    // pointer.
    const std::string_view given = argument == nullptr ? std::string_view() : argument;
    if (given == "--") {
      break;
    }
    if (given == "--help") {
      return Asked::help;
    }
    if (given == "--version") {
      return Asked::version;
    }
  }
  return Asked::nothing;
}

std::string_view programVersion() {
  return VOICELINES_VERSION;
}

void answerHelpOrVersion(int argc, char** argv, const ProgramAbout& about) {
  // With argc 0 there is no program name to skip, and argc - 1 would wrap to a huge size.
  if (argc < 1) {
    return;
  }
  const Asked asked = askedOf(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (asked == Asked::nothing) {
    return;
  }
  std::string text;
  if (asked == Asked::help) {
    text.append("Usage: ").append(about.name).append(" [--help | --version]\n");
    text.append(about.summary);
    text.append(
        "\n"
        "  --help     print this help and exit\n"
        "  --version  print the version and exit\n"
        "\n"
        "Any other argument is ignored. See ");
    text.append(about.name).append("(1) for the whole protocol.\n");
  } else {
    text.append(about.name).append(" (voicelines) ").append(programVersion()).append("\n");
  }
  platform::writeStandardOutput(text);
  std::exit(0);
}

}  // namespace common
