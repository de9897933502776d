// Preloaded into a program under test: flock() on a file whose path starts with
// $FENNOW_TEST_NO_LOCKS_UNDER fails with ENOLCK, as on a network home without a lock service.
// Every other flock() is the real one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

int flock(int fd, int operation) {
    static int (*real)(int, int) = NULL;
    if (real == NULL) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    const char* prefix = getenv("FENNOW_TEST_NO_LOCKS_UNDER");
    if (prefix != NULL && prefix[0] != '\0') {
        char link[64];
        char path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, path, sizeof path - 1);
        if (length > 0) {
            path[length] = '\0';
            if (strncmp(path, prefix, strlen(prefix)) == 0) {
                errno = ENOLCK;
                return -1;
            }
        }
    }
    return real(fd, operation);
}
