// The two options every program answers, as Debian's programs do: --help and
// --version print to standard output and end the process with status 0,
// before it touches any audio. Any other argument is ignored.
#pragma once

#include <span>
#include <string_view>

namespace common {

enum class Asked { nothing, help, version };

// The first of --help and --version among `arguments` (argv without the
// program's name), up to a "--" that ends the options.
Asked askedOf(std::span<char* const> arguments);

// What a program says for --help and --version.
struct ProgramAbout {
  std::string_view name;     // "hearline"
  std::string_view summary;  // the lines --help prints after the usage line
};

// Answers --help or --version on standard output and exits with status 0
// when `argv` asks for one; returns otherwise.
void answerHelpOrVersion(int argc, char** argv, const ProgramAbout& about);

// The version of the programs, the package's.
std::string_view programVersion();

}  // namespace common
