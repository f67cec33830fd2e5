// hearline: speech to text over standard input and output. Arguments are ignored.
#include "hearline/process.h"

int main() {
  hearlineMain();
}
