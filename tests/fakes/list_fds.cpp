// Prints the descriptors open in this process, one line, separated by
// blanks ("0 1 2"): a child should get its standard streams and nothing else.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main() {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    bool first = true;
    for (int fd = 0; fd < max; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) continue;
        std::printf(first ? "%d" : " %d", fd);
        first = false;
    }
    std::printf("\n");
    return 0;
}
