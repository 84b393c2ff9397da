// The MSVC runtime's rand: state = state * 214013 + 2531011, the result bits
// 16 to 30 of the new state. The state starts at 1 and belongs to the thread.
#include <msvcrt.h>

#include <cstdint>

namespace {
thread_local uint32_t t_randState = 1;
}

int crt_rand() {
  t_randState = t_randState * 214013u + 2531011u;
  return static_cast<int>((t_randState >> 16) & CRT_RAND_MAX);
}

void crt_srand(unsigned int seed) { t_randState = seed; }
