// zarv-host: the one executable behind every entry point.
#include <cstdio>

int main(int, char**) {
    std::fputs("usage: zarv <command> [arguments]\n", stderr);
    return 2;
}
