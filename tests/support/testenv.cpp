/*
 * Gives each test its own temporary folder and an environment that points inside it, then puts
 * everything back. IsolatedTest::SetUp makes the TempDir, records the current value of each name
 * in ISOLATED_VARS, and only then calls isolate_environment to overwrite them. TearDown restores
 * those values first and deletes the folder last. The shell helpers run command lines through
 * popen in a chosen folder, and CommaLocale swaps LC_NUMERIC to a locale that uses a decimal
 * comma.
 */
#include "support/testenv.hpp"

#include <clocale>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#ifdef _WIN32
#include <random>
#else
#include <sys/wait.h>
#endif

namespace zarv::testing {

// On Windows, random names are tried until create_directory returns true; it returns false when
// the name already exists. mkdtemp fills in the XXXXXX of tmpl in place. canonical then resolves
// any links in the temporary folder's path.
TempDir::TempDir() {
#ifdef _WIN32
    std::random_device random;
    fs::path made;
    do made = fs::temp_directory_path() / ("zarv-test-" + std::to_string(random()) + std::to_string(random()));
    while (!fs::create_directory(made));
    path_ = fs::canonical(made);
#else
    std::string tmpl = (fs::temp_directory_path() / "zarv-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
#endif
}

TempDir::~TempDir() {
    // Every call here takes `ec`, so the destructor never throws, even when part of the tree
    // cannot be read or removed.
    std::error_code ec;
    // Folders made read-only by a test must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Owner permissions are added to real folders only, not to links, so that their entries
        // can be listed and deleted.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

// The names SetUp saves and TearDown restores.
static const char* const ISOLATED_VARS[] = {
    "HOME", "ZARV_CONFIG_DIR", "ZARV_PROJECTS_DIR", "ZARV_CLAUDE_STATE", "ZARV_CODEX_CONFIG",
    "ZARV_AGY_SETTINGS", "ZARV_AGY_MCP_CONFIG", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM",
    "XDG_CONFIG_HOME", "USERPROFILE", "ZARV_PROJECT_ROOT", "ZARV_ROLE", "ZARV_TASK_ID", "ZARV_SESSION_ID",
};

void isolate_environment(const fs::path& base) {
    fs::path home = base / "home";
    fs::create_directories(home);
    fs::path gitconfig = home / ".gitconfig-test";
    // Gives git an author name and address so commits succeed, makes main the default branch, and
    // turns off commit signing.
    write_file(gitconfig,
               "[user]\n\tname = Zarv Test\n\temail = test@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n");
    setenv("HOME", home.string().c_str(), 1);
#ifdef _WIN32
    setenv("USERPROFILE", home.string().c_str(), 1);  // the home folder on Windows
#endif
    setenv("XDG_CONFIG_HOME", (home / ".config").string().c_str(), 1);
    setenv("ZARV_CONFIG_DIR", (home / ".config" / "zarv").string().c_str(), 1);
    setenv("ZARV_PROJECTS_DIR", (home / "zarv").string().c_str(), 1);
    setenv("ZARV_CLAUDE_STATE", (home / ".claude.json").string().c_str(), 1);
    setenv("ZARV_CODEX_CONFIG", (home / ".codex" / "config.toml").string().c_str(), 1);
    setenv("ZARV_AGY_SETTINGS", (home / ".agy" / "settings.json").string().c_str(), 1);
    setenv("ZARV_AGY_MCP_CONFIG", (home / ".agy" / "mcp.json").string().c_str(), 1);
    setenv("GIT_CONFIG_GLOBAL", gitconfig.string().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // Tests start with no project root, role, task or session inherited from the shell that runs
    // them.
    for (const char* name : {"ZARV_PROJECT_ROOT", "ZARV_ROLE", "ZARV_TASK_ID", "ZARV_SESSION_ID"}) unsetenv(name);
    fs::path fakes = fakes_dir();
    setenv("ZARV_CLAUDE_COMMAND", (fakes / "claude").string().c_str(), 1);
    setenv("ZARV_CODEX_COMMAND", (fakes / "codex").string().c_str(), 1);
    setenv("ZARV_AGY_COMMAND", (fakes / "agy").string().c_str(), 1);
}

void IsolatedTest::SetUp() {
    tmp_ = std::make_unique<TempDir>();
    for (const char* name : ISOLATED_VARS) {
        const char* v = std::getenv(name);
        // The marker keeps a variable that was unset apart from one set to "", so TearDown can
        // unset the first and restore "" for the second.
        saved_.emplace_back(name, v ? std::string(v) : std::string("\x01unset"));
    }
    isolate_environment(tmp_->path());
}

void IsolatedTest::TearDown() {
    for (auto& [name, value] : saved_) {
        if (value == "\x01unset") unsetenv(name.c_str());
        else setenv(name.c_str(), value.c_str(), 1);
    }
    saved_.clear();
    // The folder goes only after the environment no longer points into it.
    tmp_.reset();
}

fs::path fakes_dir() {
    // An empty value counts as unset; the fallback is the path compiled into the tests.
    if (const char* d = std::getenv("ZARV_FAKES_DIR"); d && *d) return d;
    return ZARV_TEST_FAKES_DIR;
}

fs::path source_dir() {
    if (const char* d = std::getenv("ZARV_SOURCE_DIR"); d && *d) return d;
    return ZARV_TEST_SOURCE_DIR;
}

// Each quote closes the quoted word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shq(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

#ifdef _WIN32
// No shell to run under Windows: a test that needs one does not run there.
ShResult sh_status(const std::string& command, const fs::path&) {
    return {-1, "no shell on Windows: " + command};
}
#else
ShResult sh_status(const std::string& command, const fs::path& cwd) {
    // The cd runs inside the child shell, so this process's own folder never changes. Only
    // standard output is captured.
    std::string line = cwd.empty() ? command : "cd " + shq(cwd.string()) + " && " + command;
    FILE* p = popen(line.c_str(), "r");
    if (!p) return {-1, {}};
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    // A command ended by a signal reports -1, the same as a failed popen.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}
#endif

std::string sh(const std::string& command, const fs::path& cwd) {
    ShResult r = sh_status(command, cwd);
    // EXPECT rather than ASSERT: the test is marked failed but goes on, and still gets the output.
    EXPECT_EQ(r.status, 0) << "command failed: " << command << "\n" << r.out;
    return r.out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // Binary mode writes the bytes exactly as given, and trunc replaces any earlier content.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

CommaLocale::CommaLocale(const fs::path& dir) {
    fs::create_directories(dir);
    // localedef warns (and exits 1) on harmless points of the source: the
    // compiled locale is there all the same.
    sh_status("localedef -i de_DE -f UTF-8 " + shq((dir / "de_DE.UTF-8").string()) + " 2>/dev/null");
    ::setenv("LOCPATH", dir.string().c_str(), 1);
    // LOCPATH makes setlocale look for de_DE.UTF-8 in `dir`; it returns null when the locale was
    // not built there.
    ok_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

CommaLocale::~CommaLocale() {
    // Resets to "C" rather than to whatever locale was in force before.
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
}

}  // namespace zarv::testing
