/* standin_exchange A B: exchanges the names A and B (renameat2 with
 * RENAME_EXCHANGE) again and again, a few milliseconds apart, until it is
 * killed: another local user swapping a directory under a launcher that
 * runs from it. Linux only. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: standin_exchange A B\n");
        return 2;
    }
    const struct timespec pause = {0, 2000000};
    for (;;) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
            perror("standin_exchange");
            return 1;
        }
        nanosleep(&pause, NULL);
    }
}
