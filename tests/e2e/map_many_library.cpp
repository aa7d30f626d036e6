// A library to preload into a signed client from a user's directory, so that the client is
// refused for it: its constructor first maps 60,000 system files executable below it, each
// one a file for the check to judge, then says "mapped" on standard output.
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr long kFiles = 60000;
long mapped = 0;

int mapOne(const char* path, const struct stat* st, int type, FTW*) {
    if (type != FTW_F || !S_ISREG(st->st_mode) || st->st_size == 0) {
        return 0;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    if (::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) != MAP_FAILED) {
        ++mapped;
    }
    ::close(fd);
    return mapped >= kFiles ? 1 : 0;
}

__attribute__((constructor)) void mapManyFiles() {
    ::nftw("/usr", mapOne, 64, FTW_PHYS);
    std::fprintf(stderr, "mapped %ld system files\n", mapped);
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, "mapped\n", 7);
}

}  // namespace
