// sayline: text to speech over standard input and output. Arguments are
// ignored, but for --help, --version and those the synthesizer starts its own
// helper processes with.
#include "common/program_options.h"
#include "platform/speech_synthesis.h"
#include "platform/standard_streams.h"
#include "sayline/sayline.h"

namespace {

constexpr common::ProgramAbout kAbout{
    "sayline",
    "Text to speech for a host application that starts it as a child process.\n"
    "Speaks each {\"text\":\"...\"} line of standard input, interrupting what it\n"
    "was saying, and stops at {\"action\":\"stop\"}. Writes one JSON object per\n"
    "line on standard output: \"ready\", then \"started\" and \"done\" for each\n"
    "text. The end of input ends it with status 0.\n"};

}  // namespace

int main(int argc, char** argv) {
  platform::settleStandardStreams();
  common::answerHelpOrVersion(argc, argv, kAbout);
  platform::runSynthesisHelperIfAsked(argc, argv);
  sayline::runSayline();
}
