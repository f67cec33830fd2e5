// hearline: speech to text over standard input and output. Arguments are
// ignored, but for the one the recognizer starts its own helper process with.
#include "hearline/control_loop.h"
#include "platform/speech_recognition.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  platform::settleStandardStreams();
  platform::runRecognitionHelperIfAsked(argc, argv);
  hearline::hearlineMain();
}
