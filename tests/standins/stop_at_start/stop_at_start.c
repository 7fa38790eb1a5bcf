/* Put on LD_PRELOAD, stops the program it is loaded into with SIGSTOP
 * before its first step, once it runs its own file, so that a test can
 * change the world around it (replace that file) before it goes on. Its
 * children do not inherit it. */
#include <signal.h>
#include <stdlib.h>

__attribute__((constructor)) static void stop_at_start(void) {
    unsetenv("LD_PRELOAD");
    raise(SIGSTOP);
}
