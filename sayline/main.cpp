#include "sayline/sayline.h"

int main() {
  runSayline();
}
