// sayline: text to speech over standard input and output. Arguments are
// ignored, but for those the synthesizer starts its own helper processes with.
#include "platform/speech_synthesis.h"
#include "platform/standard_streams.h"
#include "sayline/sayline.h"

int main(int argc, char** argv) {
  platform::settleStandardStreams();
  platform::runSynthesisHelperIfAsked(argc, argv);
  sayline::runSayline();
}
