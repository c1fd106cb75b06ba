// Preloaded into corvala-gui by its quit test: holds the process at exit for a
// while after its static objects are gone, as a slow exit on a busy machine
// would. Registered before the program's own objects, so it runs after their
// destruction; a thread that outlived main runs into them meanwhile.
#include <stdlib.h>
#include <time.h>

static void linger(void) {
  const struct timespec pause = {0, 600000000};
  nanosleep(&pause, NULL);
}

__attribute__((constructor)) static void install(void) { atexit(linger); }
