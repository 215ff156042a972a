// A stand-in for Claude Code, for the self-test's scenario and the new
// user's path through the built program.  Started as
// `conn_agent <dir> <the program's arguments...>` (the first word of the
// command override is this program and its folder argument), it answers:
//   --version       the text of <dir>/version, else "3.1.0 (Claude Code)"
//   auth status     signed in
//   anything else   one agent session in the role its environment names
//                   (ZARV_ROLE).  Like the real program it starts the tool
//                   server exactly as the --mcp-config entry its adapter
//                   wrote says: that command, looked up on PATH when it is a
//                   bare name, with its own environment and the entry's
//                   variables over it.  Then, by role:
//                   zuz     creates one task card (create_task_card)
//                   qa      passes the submission (qa_verdict "pass")
//                   worker  (and any other role) writes hello.txt, calls
//                           complete_task; on "--resume <id>" it reads the
//                           codeword from the first message stored for that
//                           conversation and writes it into codeword.txt
//                           before calling complete_task
//                   and waits for SIGTERM.
// Switches, words in <dir>/switches:
//   no-complete     end at once without calling complete_task
//   ignore-term     ignore SIGTERM (the stop has to kill it)
//   grandchild      leave a process in a group of its own that ignores
//                   SIGTERM and SIGHUP and lives for <dir>/grandchild_seconds
//                   (default 30); its pid goes to <dir>/grandchild_pid
//   wrong-codeword  write another codeword on the resume
//   service-error   print "API Error: 529 overloaded_error" first
//   no-hello        do not write hello.txt
//   flood           print 1.2 MB first (more than the host keeps)
//   commit          a worker commits hello.txt itself (git add, git commit)
//                   before complete_task
// Every call is recorded in <dir>/calls.log; each tool server it starts
// ("server <command>") and the server's replies in <dir>/tool.log.
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void append(const fs::path& path, const std::string& line) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line << "\n";
}

void put(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::set<std::string> switches(const fs::path& dir) {
    std::istringstream words(slurp(dir / "switches"));
    std::set<std::string> out;
    for (std::string word; words >> word;) out.insert(word);
    return out;
}

// The codeword of a first message: "codeword: zarv-xxxxxx".
std::string codeword_of(const std::string& message) {
    const std::string mark = "codeword: ";
    std::size_t at = message.find(mark);
    if (at == std::string::npos) return "";
    std::string out;
    for (std::size_t i = at + mark.size(); i < message.size(); ++i) {
        char c = message[i];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
        else break;
    }
    return out;
}

bool write_line(int fd, const std::string& line) {
    std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        line.push_back(c);
    }
}

// Starts the tool server of the --mcp-config entry and calls the tool `name`
// with `arguments`; the reply's line, or why there is none.
std::string call_tool(const json& config, const fs::path& dir, const std::string& name, const json& arguments) {
    if (!config.is_object() || !config.contains("mcpServers")) return "no --mcp-config was given";
    const json& entry = config.at("mcpServers").at("zarv");
    std::vector<std::string> argv{entry.at("command").get<std::string>()};
    for (const json& arg : entry.value("args", json::array())) argv.push_back(arg.get<std::string>());
    append(dir / "tool.log", "server " + argv.front());
    int to_server[2], from_server[2];
    if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return "no pipes";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_server[0], 0);
        ::dup2(from_server[1], 1);
        ::close(to_server[0]);
        ::close(to_server[1]);
        ::close(from_server[0]);
        ::close(from_server[1]);
        const json env = entry.value("env", json::object());
        for (auto it = env.begin(); it != env.end(); ++it)
            ::setenv(it.key().c_str(), it.value().get<std::string>().c_str(), 1);
        std::vector<char*> args;
        for (std::string& word : argv) args.push_back(word.data());
        args.push_back(nullptr);
        // A bare name is found on PATH, as the real program finds it.
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(to_server[0]);
    ::close(from_server[1]);
    std::string line, reply;
    json init = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "initialize"},
                 {"params",
                  {{"protocolVersion", "2025-06-18"},
                   {"capabilities", json::object()},
                   {"clientInfo", {{"name", "conn_agent"}, {"version", "1"}}}}}};
    write_line(to_server[1], init.dump());
    if (read_line(from_server[0], line)) {
        append(dir / "tool.log", line);
        write_line(to_server[1], json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
        json call = {{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"method", "tools/call"},
                     {"params", {{"name", name}, {"arguments", arguments}}}};
        write_line(to_server[1], call.dump());
        if (read_line(from_server[0], line)) {
            append(dir / "tool.log", line);
            reply = line;
        }
    }
    ::close(to_server[1]);
    ::close(from_server[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return reply.empty() ? "the tool server gave no reply" : reply;
}

std::string complete_task(const json& config, const fs::path& dir) {
    return call_tool(config, dir, "complete_task",
                     {{"changes_applied", "Wrote the files asked for."},
                      {"notes", "Nothing to verify: a fake agent."}});
}

// A worker's own commit of hello.txt in its folder; false when git failed.
bool commit_hello() {
    return std::system("git add -- hello.txt && git commit -q -m 'Add hello.txt' -- hello.txt") == 0;
}

// Until the stop; bounded, so a forgotten fake never lingers.
int wait_for_stop() {
    for (int i = 0; i < 600; ++i) ::usleep(100000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const fs::path dir = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    {
        std::string joined;
        for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
        append(dir / "calls.log", joined);
    }
    if (!args.empty() && args[0] == "--version") {
        std::string version = slurp(dir / "version");
        std::cout << (version.empty() ? std::string("3.1.0 (Claude Code)") : version) << "\n";
        return 0;
    }
    if (args.size() >= 2 && args[0] == "auth" && args[1] == "status") {
        std::cout << R"({"loggedIn": true, "authMethod": "claude.ai"})";
        return 0;
    }

    const std::set<std::string> sw = switches(dir);
    if (sw.count("ignore-term")) std::signal(SIGTERM, SIG_IGN);
    json config;
    std::string session, resume, prompt;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.rfind("--mcp-config=", 0) == 0) config = json::parse(arg.substr(13));
        else if (arg == "--session-id" && i + 1 < args.size()) session = args[++i];
        else if (arg == "--resume" && i + 1 < args.size()) resume = args[++i];
        else if (arg == "--" && i + 1 < args.size()) prompt = args[++i];
    }
    std::cout << "fake agent ready\r\n" << std::flush;
    if (sw.count("flood")) {
        // More than the host keeps of a session's output.
        const std::string line(1023, 'x');
        for (int i = 0; i < 1200; ++i) std::cout << line << "\n";
        std::cout << std::flush;
    }
    if (sw.count("service-error")) std::cout << "API Error: 529 overloaded_error\r\n" << std::flush;

    const char* role_env = std::getenv("ZARV_ROLE");
    const std::string role = role_env ? role_env : "";
    if (role == "zuz") {
        std::cout << call_tool(config, dir, "create_task_card",
                               {{"name", "Say hello"},
                                {"assigned_agent", "worker"},
                                {"body", "Add hello.txt holding the line hello."},
                                {"complexity", "medium"}})
                  << "\r\n"
                  << std::flush;
        return wait_for_stop();
    }
    if (role == "qa") {
        std::cout << call_tool(config, dir, "qa_verdict",
                               {{"verdict", "pass"}, {"findings", "hello.txt holds the line hello, as asked."}})
                  << "\r\n"
                  << std::flush;
        return wait_for_stop();
    }

    if (!resume.empty()) {
        std::string codeword = codeword_of(slurp(dir / ("conv-" + resume)));
        if (sw.count("wrong-codeword")) codeword = "zarv-000000";
        put(fs::current_path() / "codeword.txt", "  " + codeword + "\n");
    } else {
        if (!session.empty()) put(dir / ("conv-" + session), prompt);
        if (!sw.count("no-hello")) put(fs::current_path() / "hello.txt", "hello\n");
    }
    if (sw.count("grandchild")) {
        pid_t child = ::fork();
        if (child > 0) put(dir / "grandchild_pid", std::to_string(child));
        if (child == 0) {
            ::setpgid(0, 0);
            // Left behind: neither the stop nor the hang-up of its
            // orphaned group ends it.
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGHUP, SIG_IGN);
            for (int fd = 0; fd < 3; ++fd) ::close(fd);
            std::string seconds = slurp(dir / "grandchild_seconds");
            ::sleep(seconds.empty() ? 30u : static_cast<unsigned>(std::stoi(seconds)));
            ::_exit(0);
        }
    }
    if (sw.count("no-complete")) return 0;
    if (resume.empty() && sw.count("commit") && !commit_hello()) std::cout << "git commit failed\r\n" << std::flush;
    std::cout << complete_task(config, dir) << "\r\n" << std::flush;
    return wait_for_stop();
}
