// The floor under a runner's start: a program that needs nothing but the C
// library, writes one byte on its standard output and ends. The runner start
// benchmark times its posix_spawn to that byte.
#include <unistd.h>

int main() {
  const char byte = 'S';
  return ::write(1, &byte, 1) == 1 ? 0 : 1;
}
