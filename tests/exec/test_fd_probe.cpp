// Spawned by the runner tests: prints every open descriptor above 2, one per line, and
// exits 1 if any of 0, 1 and 2 is missing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            return 1;
        }
    }
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) {
        limit = 65536;
    }
    for (int fd = 3; fd < limit; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            std::printf("%d\n", fd);
        }
    }
    return 0;
}
