/* The floor of keystroke-to-echo on a machine: a terminal program that does nothing but
 * send each key back. bench/console.py types into it alongside tvr and bash, so what its
 * slowest keys take is what the machine and the pty take. */
#include <poll.h>
#include <termios.h>
#include <unistd.h>

int main(void) {
  struct termios t;
  if (tcgetattr(0, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
  }
  static const char prompt[] = "\xe2\x80\xba ";
  if (write(1, prompt, sizeof prompt - 1) < 0) return 1;
  char buf[4096];
  for (;;) {
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) return 1;
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    if (write(1, buf, (size_t)n) < 0) return 1;
  }
}
