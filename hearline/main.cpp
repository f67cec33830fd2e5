// hearline: speech to text over standard input and output. Arguments are
// ignored, but for --help, --version and the one the recognizer starts its
// own helper process with.
#include "common/program_options.h"
#include "hearline/control_loop.h"
#include "platform/speech_recognition.h"
#include "platform/standard_streams.h"

namespace {

constexpr common::ProgramAbout kAbout{
    "hearline",
    "Speech to text for a host application that starts it as a child process.\n"
    "Listens to the default microphone and writes one JSON object per line on\n"
    "standard output: \"ready\", \"partial\" and \"final\" transcripts, the \"level\"\n"
    "of the microphone 20 times a second, and \"error\". A line \"stop\" on\n"
    "standard input, or the end of input, ends it with status 0.\n"};

}  // namespace

int main(int argc, char** argv) {
  platform::settleStandardStreams();
  common::answerHelpOrVersion(argc, argv, kAbout);
  platform::runRecognitionHelperIfAsked(argc, argv);
  hearline::hearlineMain();
}
