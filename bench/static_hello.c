/* The start-up baseline: a static binary that prints one line. */
#include <stdio.h>
int main(void) {
  puts("Tavrune 0.0.0");
  return 0;
}
