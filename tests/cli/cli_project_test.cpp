// `zarv project list|new|remove|load`, run as the desktop app runs them: the
// built program as a child in an isolated home, its standard output read
// one JSON line at a time, the last line taken as the result.
#include "adapters/registry.hpp"
#include "agent_settings/agent_settings.hpp"
#include "cli/cli_json.hpp"
#include "cli_json_fixture.hpp"
#include "projects/load.hpp"
#include "projects/projects.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>

extern char** environ;

namespace zarv::testing {
namespace {

// A choice of usable programs (the fake Claude Code is signed in).
const std::string CHOICE = R"({"zuz": {"cli": "claude", "model": "sonnet", "effort": "medium"}, )"
                           R"("workers": {"cli": "claude", "model": "sonnet", "effort": "low"}})";

class CliProjectCommandTest : public IsolatedTest {
protected:
    ZarvRun zarv(const std::vector<std::string>& words) { return run_zarv(words, root()); }

    static fs::path projects() { return projects::projects_dir(); }

    // The entries of the projects folder (none when it does not exist).
    static std::vector<std::string> entries() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(projects(), ec)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    static fs::path last_agents() { return selftest::config_dir() / "last_agents.json"; }

    // A plain folder to load.
    fs::path plain_source() {
        fs::path source = root() / "source";
        write_file(source / "a.txt", "a\n");
        write_file(source / "sub" / "b.txt", "b\n");
        return source;
    }
};

std::vector<std::string> steps_of(const std::vector<Json>& lines) {
    std::vector<std::string> steps;
    for (const Json& line : lines)
        if (line.contains("step")) steps.push_back(line["step"].get<std::string>());
    return steps;
}

TEST_F(CliProjectCommandTest, ListOfAMissingFolderGivesTheResolvedFolderAndNoProjects) {
    // The configured folder lies behind a link and does not exist yet.
    fs::create_directories(root() / "real");
    fs::create_directory_symlink(root() / "real", root() / "link");
    ScopedEnv dir("ZARV_PROJECTS_DIR", (root() / "link" / "zarv").string());
    ZarvRun run = zarv({"project", "list"});
    EXPECT_EQ(run.code, 0) << run.err;
    Json line = only_line(run);
    EXPECT_EQ(json_text::dump(line),
              json_text::dump(Json{{"dir", (root() / "real" / "zarv").string()}, {"projects", Json::array()}}));
    EXPECT_FALSE(fs::exists(root() / "real" / "zarv"));
}

TEST_F(CliProjectCommandTest, NewListRemoveWithANameOutsideAscii) {
    // A letter beyond the basic plane comes out as a surrogate pair.
    const std::string name = "Caf\xC3\xA9 \xF0\x9D\x92\xB3";
    ZarvRun made = zarv({"project", "new", name});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const fs::path folder = projects() / fs::u8path(name);
    EXPECT_EQ(made.out, "{\"path\": \"" + projects().string() + "/Caf\\u00e9 \\ud835\\udcb3\"}\n");
    json_lines(made.out);
    EXPECT_TRUE(fs::is_directory(folder / ".zarv"));
    // Without --agents neither the project's agents nor the last choice is written.
    EXPECT_FALSE(fs::exists(agent_settings::path(folder)));
    EXPECT_FALSE(fs::exists(last_agents()));

    ZarvRun listed = zarv({"project", "list"});
    EXPECT_EQ(listed.code, 0);
    Json list = only_line(listed);
    ASSERT_EQ(list["projects"].size(), 1u) << listed.out;
    EXPECT_EQ(list["projects"][0], (Json{{"name", name}, {"path", folder.string()}}));

    ZarvRun removed = zarv({"project", "remove", name});
    EXPECT_EQ(removed.code, 0) << removed.out;
    EXPECT_EQ(only_line(removed), (Json{{"removed", folder.string()}}));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(CliProjectCommandTest, NewStoresTheChosenAgentsAndRemembersTheChoice) {
    ZarvRun made = zarv({"project", "new", "demo", "--agents", CHOICE});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const fs::path folder = projects() / "demo";
    EXPECT_EQ(only_line(made), (Json{{"path", folder.string()}}));
    Json stored = Json::parse(read_file(agent_settings::path(folder)));
    EXPECT_EQ(stored["zuz"]["cli"], "claude");
    EXPECT_EQ(stored["zuz"]["model"], "sonnet");
    // The choice as given, for the app's next new project.
    EXPECT_EQ(adapters::last_choice(), Json::parse(CHOICE));
}

TEST_F(CliProjectCommandTest, ARefusedAgentsChoiceMakesNothing) {
    // Codex is not installed here, so a choice of it is not usable.
    ScopedEnv codex("ZARV_CODEX_COMMAND", (root() / "missing" / "codex").string());
    struct Case {
        std::string agents;
        std::string starts;
        std::string ends;
    };
    const std::vector<Case> cases{
        {"{bad", "--agents is not JSON: ", "."},
        {"", "--agents is not JSON: ", "."},
        {"{\"zuz\": 1", "--agents is not JSON: ", "."},
        {"{\"zuz\": 1e400}", "--agents is not JSON: parse error at line 1, column ", ": number overflow parsing '1e400'."},
        {std::string(100'000, '['), "--agents is not JSON: parse error at line 1, column 257: nesting deeper than 256 levels.",
         ""},
        {"[1]", "The chosen agents are not an object.", ""},
        {R"({"zuz": {"cli": "codex", "model": "gpt-6-sol"}, "workers": {"cli": "claude", "model": "sonnet"}})",
         "Codex is not connected or failed its self-test \xE2\x80\x94", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agents);
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"project", "new", "demo", "--agents", c.agents},
              std::vector<std::string>{"project", "load", plain_source().string(), "--agents", c.agents}}) {
            ZarvRun run = zarv(words);
            EXPECT_EQ(run.code, 1) << run.err;
            // The one error line, and for the Load not a single step.
            Json line = only_line(run);
            ASSERT_TRUE(line.contains("error")) << run.out;
            std::string message = line["error"].get<std::string>();
            EXPECT_EQ(message.rfind(c.starts, 0), 0u) << message;
            EXPECT_TRUE(message.size() >= c.ends.size() &&
                        message.compare(message.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
                << message;
            EXPECT_EQ(entries(), std::vector<std::string>{}) << run.out;
            EXPECT_FALSE(fs::exists(last_agents()));
        }
    }
}

TEST_F(CliProjectCommandTest, RefusalsOfTheProjectLayerAreErrorLines) {
    ASSERT_EQ(zarv({"project", "new", "demo"}).code, 0);
    struct Case {
        std::vector<std::string> words;
        std::string error;
        // The progress lines printed before the failure.
        std::vector<std::string> steps;
    };
    const std::string nowhere = (root() / "nowhere").string();
    const std::vector<Case> cases{
        {{"project", "new", ".demo"}, "", {}},
        {{"project", "new", "Demo"}, "'demo' already exists in " + projects().string() + ".", {}},
        {{"project", "remove", "nothing"}, "No project 'nothing' in " + projects().string() + ".", {}},
        {{"project", "load", "--check", nowhere}, "No folder at " + nowhere, {}},
        {{"project", "load", nowhere}, "No folder at " + nowhere, {"check"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        ZarvRun run = zarv(c.words);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, "");
        std::vector<Json> lines = json_lines(run.out);
        ASSERT_EQ(lines.size(), c.steps.size() + 1) << run.out;
        EXPECT_EQ(steps_of(lines), c.steps);
        const Json& line = lines.back();
        ASSERT_TRUE(line.contains("error")) << run.out;
        EXPECT_EQ(line.size(), 1u);
        if (!c.error.empty()) {
            EXPECT_EQ(line["error"].get<std::string>().rfind(c.error, 0), 0u) << run.out;
        }
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"demo"});
}

TEST_F(CliProjectCommandTest, AFailedStoreOfTheAgentsKeepsTheMadeProject) {
    // The per-user config folder is a file: the choice cannot be remembered.
    write_file(root() / "config-file", "");
    ScopedEnv config("ZARV_CONFIG_DIR", (root() / "config-file").string());
    ZarvRun run = zarv({"project", "new", "demo", "--agents", CHOICE});
    EXPECT_EQ(run.code, 1);
    Json line = only_line(run);
    EXPECT_TRUE(line.contains("error")) << run.out;
    EXPECT_FALSE(line.contains("path"));
    EXPECT_TRUE(fs::is_directory(projects() / "demo" / ".zarv"));
}

TEST_F(CliProjectCommandTest, CheckPrintsOneLineAndWritesNothing) {
    fs::path source = plain_source();
    // --agents is not read: even a text that is not JSON passes.
    ZarvRun run = zarv({"project", "load", "--check", source.string(), "--agents", "{bad"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    Json facts = only_line(run);
    EXPECT_EQ(facts, load::check(source.string()));
    EXPECT_EQ(facts["name"], "source");
    EXPECT_FALSE(fs::exists(projects()));
    EXPECT_FALSE(fs::exists(source / ".git"));
}

TEST_F(CliProjectCommandTest, ALoadPrintsEachStepThenTheResult) {
    // A plain folder, with agents.
    ZarvRun plain = zarv({"project", "load", plain_source().string(), "app", "--agents", CHOICE});
    ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
    std::vector<Json> lines = json_lines(plain.out);
    EXPECT_EQ(steps_of(lines), (std::vector<std::string>{"check", "copy", "commit", "setup"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Json{{"path", (projects() / "app").string()}}));
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_TRUE(fs::exists(agent_settings::path(projects() / "app")));
    EXPECT_EQ(adapters::last_choice(), Json::parse(CHOICE));

    // A git repository whose only branch is not main: its name comes back.
    fs::path repo = root() / "repo";
    fs::create_directories(repo);
    sh("git init -q -b dev && echo x > x.txt && git add x.txt && git commit -q -m one", repo);
    ZarvRun git = zarv({"project", "load", repo.string()});
    ASSERT_EQ(git.code, 0) << git.out << git.err;
    lines = json_lines(git.out);
    EXPECT_EQ(steps_of(lines), (std::vector<std::string>{"check", "copy", "remote", "commit", "setup"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Json{{"path", (projects() / "repo").string()}, {"branch_from", "dev"}}));
}

// The program started as a child whose standard output is read line by line
// while it runs, as the app reads a Load.
class LiveZarv {
public:
    LiveZarv(const std::vector<std::string>& words, const fs::path& cwd) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<std::string> argv{zarv_host().string()};
        argv.insert(argv.end(), words.begin(), words.end());
        std::vector<char*> raw;
        for (std::string& word : argv) raw.push_back(word.data());
        raw.push_back(nullptr);
        int err = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
        if (err != 0) throw std::runtime_error("cannot start zarv-host");
    }
    ~LiveZarv() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    LiveZarv(const LiveZarv&) = delete;
    LiveZarv& operator=(const LiveZarv&) = delete;

    // The next whole line, or nothing when the output ended or `seconds`
    // passed first.
    std::optional<std::string> line(double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string out = buffer_.substr(0, end + 1);
                buffer_.erase(0, end + 1);
                all_ += out;
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit code (-1 for a death by signal).
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Every line read so far.
    const std::string& all() const { return all_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::string all_;
};

TEST_F(CliProjectCommandTest, ACancelledLoadEndsWithCancelledAndLeavesNothing) {
    // git stages the copy through a filter that hangs, so SIGTERM comes
    // while the Load waits for git.
    std::ofstream(std::getenv("GIT_CONFIG_GLOBAL"), std::ios::app) << "[filter \"slow\"]\n\tclean = sleep 60\n";
    fs::path source = plain_source();
    write_file(source / ".gitattributes", "*.txt filter=slow\n");

    LiveZarv load({"project", "load", source.string(), "--agents", CHOICE}, root());
    std::vector<std::string> seen;
    for (;;) {
        std::optional<std::string> line = load.line(60);
        ASSERT_TRUE(line) << "no commit step: " << load.all();
        seen.push_back(*line);
        if (*line == "{\"step\": \"commit\"}\n") break;
    }
    load.signal(SIGTERM);
    while (load.line(60)) {
    }
    EXPECT_EQ(load.wait(), 1);
    std::vector<Json> lines = json_lines(load.all());
    EXPECT_EQ(steps_of(lines), (std::vector<std::string>{"check", "copy", "commit"}));
    ASSERT_EQ(lines.size(), 4u) << load.all();
    EXPECT_EQ(lines.back(), (Json{{"cancelled", true}}));
    // Nothing made is left, not even the hidden work folder, and no agents
    // were stored.
    for (const std::string& entry : entries()) EXPECT_EQ(entry.rfind(".zarv-load", 0), 0u) << entry;
    EXPECT_FALSE(fs::exists(last_agents()));
}

}  // namespace
}  // namespace zarv::testing
