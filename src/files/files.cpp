#include "files/files.hpp"

#include "paths.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <system_error>
#include <unistd.h>

namespace zarv::files {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor unless released.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string random_part() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 10; ++i) out += digits[engine() % (sizeof digits - 1)];
    return out;
}

}  // namespace

[[noreturn]] void throw_os_error(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void write_all(int fd, std::string_view content, const fs::path& path) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error("cannot write", path, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_bytes(const fs::path& path) {
    Fd fd(system::open_file(path, O_RDONLY));
    if (fd.get() < 0) throw_os_error("cannot open", path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error("cannot read", path, errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string read_text(const fs::path& path) {
    std::string bytes = read_bytes(path);
    if (!text::valid_utf8(bytes)) throw std::invalid_argument(path.string() + " is not valid UTF-8 text.");
    return text::unify_line_ends(bytes);
}

void replace_whole(const fs::path& path, std::string_view content) {
    // A final link is followed, so the link stays and its file is replaced.
    fs::path target = path;
    if (auto entry = system::file_info(path, false); entry && entry->kind == system::FileInfo::Kind::link) {
        if (auto real = paths::real_path(path)) target = *real;
    }
    std::optional<system::FileInfo> before = system::file_info(target, true);

    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    // The temporary file lies in a ".zarv" folder beside the target: the
    // project's ignore entry ".zarv/" covers that name in every folder, so
    // one left by a crash is never committed with the cards, and it is on
    // the target's file system.
    fs::path folder = parent / std::string(TEMP_DIRNAME);
    bool made_folder = system::make_folder(folder, 0777) == 0;
    if (!made_folder && errno != EEXIST) throw_os_error("cannot create a temporary folder", folder, errno);
    struct FolderCleanup {
        const fs::path& folder;
        bool made;
        ~FolderCleanup() {
            std::error_code ec;
            if (made) fs::remove(folder, ec);  // only when empty: another writer may be using it
        }
    } cleanup{folder, made_folder};
    std::string base = target.filename().string();
    fs::path temp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = folder / (base + "." + random_part() + ".tmp");
        // 0666 lets the umask decide the mode of a new file, as a plain create would.
        raw = system::open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (raw < 0 && errno != EEXIST) throw_os_error("cannot create a temporary file", temp, errno);
    }
    if (raw < 0) throw_os_error("cannot create a temporary file", temp, EEXIST);
    Fd fd(raw);
    try {
        if (before && system::set_file_mode(fd.get(), before->mode) != 0) throw_os_error("cannot set the mode", temp, errno);
        write_all(fd.get(), content, temp);
        if (system::sync_file(fd.get()) != 0) throw_os_error("cannot sync", temp, errno);
        if (::close(fd.release()) != 0) throw_os_error("cannot close", temp, errno);
        system::replace(temp, target);
    } catch (...) {
        system::remove_file(temp);
        throw;
    }
}

}  // namespace zarv::files
