// A stand-in agent for the host's tests.  The first argument picks what it
// does:
//
//   stream N     switches its terminal to raw output, writes the lines
//                "000000000\n" ... of the numbers 0 to N-1 in bursts, then
//                "END\n", and waits (so the bytes seen are exactly these)
//   ticker       prints "tick\n" every 20 ms until it is ended
//   silent       prints "ready\n" and waits without a word
#include <csignal>
#include <cstdlib>
#include <string>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

void put(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0) std::exit(3);
        done += static_cast<std::size_t>(n);
    }
}

// `n` as nine decimal digits with leading zeros and a line feed.
std::string nine_digits(long n) {
    std::string text(10, '0');
    text[9] = '\n';
    for (int at = 8; at >= 0 && n > 0; --at, n /= 10) text[at] = static_cast<char>('0' + n % 10);
    return text;
}

[[noreturn]] void wait_forever() {
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    if (mode == "stream" && argc > 2) {
        struct termios raw {};
        ::tcgetattr(1, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(1, TCSANOW, &raw);
        const long count = std::atol(argv[2]);
        std::string burst;
        for (long i = 0; i < count; ++i) {
            burst += nine_digits(i);
            if (burst.size() >= 4000) {
                put(burst);
                burst.clear();
            }
        }
        put(burst + "END\n");
        wait_forever();
    }
    if (mode == "ticker") {
        const struct timespec pause_time {0, 20 * 1000 * 1000};
        for (;;) {
            put("tick\n");
            ::nanosleep(&pause_time, nullptr);
        }
    }
    if (mode == "silent") {
        put("ready\n");
        wait_forever();
    }
    return 64;
}
