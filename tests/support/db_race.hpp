// Real processes for race tests: a function run in a forked child that talks
// to the test through pipes, and a start gate that releases several children
// at once.  Fork only while no other thread runs and no SQLite connection is
// open in the test process: a child must open its own.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zarv::testing {

class Forked {
public:
    // The child's body; its return value is the child's result.  An
    // exception becomes the result "error: " followed by its what().
    using Body = std::function<std::string(Forked&)>;

    // Forks at once and runs `body` in the child.
    explicit Forked(Body body);
    ~Forked();  // kills (see kill) and reaps a child that is still running
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;

    // Child side: send one byte to the test / wait for one byte from it.
    void tell(char c);
    char hear();

    // Test side: send one byte to the child / wait for one from it (at most
    // 60 s, then std::runtime_error).
    void say(char c);
    char listen();
    // Waits for the child's end and returns its result.
    std::string result();

    // Child side: makes the child the leader of a process group of its own,
    // which then holds every process it starts without a group of their
    // own.  Call it before telling the test anything.
    void own_group();
    // Test side: ends the child at once with SIGKILL, as a crash would,
    // together with every process of the group it leads (see own_group),
    // and reaps it.  The destructor does the same to a child still running.
    void kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;    // test writes, child reads
    int from_child_ = -1;  // child writes, test reads
    int result_ = -1;      // child writes its result, test reads
    bool in_child_ = false;
    bool reaped_ = false;
    std::string result_text_;
};

// Runs each party in its own child; all start together when every child is
// ready.  Returns each party's result (see Forked::Body) in party order.
std::vector<std::string> race(const std::vector<std::function<std::string()>>& parties);

}  // namespace zarv::testing
