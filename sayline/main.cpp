#include "platform/standard_streams.h"
#include "sayline/sayline.h"

int main() {
  platform::settleStandardStreams();
  runSayline();
}
