// Plain file calls of the Windows implementation (system/file_io.hpp).
// Paths go to the wide-character calls, so every name reaches the file
// system as the UTF-8 text it is; descriptors are binary and not inherited.
#include "system/file_io.hpp"
#include "system/environment.hpp"
#include "system/windows_error.hpp"
#include "paths.hpp"
#include "text.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cerrno>
#include <cstring>
#include <winioctl.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <system_error>

namespace zarv::system {

namespace fs = std::filesystem;

namespace {

constexpr DWORD NAME_SURROGATE = 0x20000000;

// The C runtime's error number for the Windows errors these calls meet.
int errno_of(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOSYS;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_TOO_MANY_LINKS:
        return EMLINK;
    default:
        return EIO;
    }
}

double seconds_since_1970(const FILETIME& time) {
    ULARGE_INTEGER ticks;  // 100 ns since 1601
    ticks.LowPart = time.dwLowDateTime;
    ticks.HighPart = time.dwHighDateTime;
    constexpr unsigned long long EPOCH = 116444736000000000ULL;
    long long since = static_cast<long long>(ticks.QuadPart) - static_cast<long long>(EPOCH);
    return static_cast<double>(since / 10000000) + static_cast<double>(since % 10000000) / 1e7;
}

// The entry open as `handle`; `surrogate` tells whether it is a link or a
// junction (a name-surrogate reparse point).
std::optional<FileInfo> info_of(HANDLE handle, bool look_at_reparse) {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(handle, &data)) {
        errno = errno_of(::GetLastError());
        return std::nullopt;
    }
    FileInfo info;
    bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (look_at_reparse && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || (tag.ReparseTag & NAME_SURROGATE))) {
            info.kind = FileInfo::Kind::link;
        }
    }
    if (info.kind != FileInfo::Kind::link) {
        DWORD type = ::GetFileType(handle);
        if (directory) info.kind = FileInfo::Kind::directory;
        else if (type == FILE_TYPE_DISK) info.kind = FileInfo::Kind::regular;
    }
    // The bits Windows has: read-only or not; folders can be entered.
    info.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
    if (directory) info.mode |= 0111u;
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.mtime = seconds_since_1970(data.ftLastWriteTime);
    return info;
}

std::wstring environment(const wchar_t* name) {
    DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return value;
}

}  // namespace

int open_file(const fs::path& path, int flags, unsigned mode) noexcept {
    flags &= ~OPEN_NO_WAIT;  // no file makes an open wait here
    return ::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, static_cast<int>(mode & (_S_IREAD | _S_IWRITE)));
}

int sync_file(int fd) noexcept { return ::_commit(fd); }

int set_file_mode(int /*fd*/, unsigned /*mode*/) noexcept { return 0; }

int remove_file(const fs::path& path) noexcept { return ::_wunlink(path.c_str()); }

int hard_link(const fs::path& target, const fs::path& link) noexcept {
    if (::CreateHardLinkW(link.c_str(), target.c_str(), nullptr)) return 0;
    errno = errno_of(::GetLastError());
    return -1;
}

int make_folder(const fs::path& path, unsigned /*mode*/) noexcept { return ::_wmkdir(path.c_str()); }

std::optional<fs::path> make_temp_folder(const fs::path& dir, const std::string& prefix) {
    // Windows gives a new folder its parent's permissions; the name is
    // what must not be guessed.
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char bytes[6];
        secure_random(bytes, sizeof bytes);
        std::string name = prefix;
        for (unsigned char byte : bytes) {
            name += DIGITS[byte >> 4];
            name += DIGITS[byte & 0xF];
        }
        fs::path path = dir / fs::path(std::u8string(name.begin(), name.end()));
        if (::_wmkdir(path.c_str()) == 0) return path;
        if (errno != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

std::optional<FileInfo> file_info(const fs::path& path, bool follow_links) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(::GetLastError());
        return std::nullopt;
    }
    std::optional<FileInfo> info = info_of(handle, !follow_links);
    ::CloseHandle(handle);
    return info;
}

std::optional<FileInfo> file_info(int fd) {
    intptr_t handle = ::_get_osfhandle(fd);
    if (handle == -1) {
        errno = EBADF;
        return std::nullopt;
    }
    return info_of(reinterpret_cast<HANDLE>(handle), false);
}

// The link's target in the NT form a reparse point stores ("\??\C:\x",
// "\??\UNC\server\share\x") becomes the form programs use.
static std::wstring plain_form(std::wstring target) {
    if (target.rfind(L"\\??\\UNC\\", 0) == 0) return L"\\\\" + target.substr(8);
    if (target.rfind(L"\\??\\", 0) == 0) return target.substr(4);
    return target;
}

fs::path read_link(const fs::path& path, std::error_code& error) {
    error.clear();
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = std::error_code(errno_of(::GetLastError()), std::generic_category());
        return {};
    }
    // The reparse data: a tag, then for links and junctions the offsets and
    // lengths (in bytes) of the substitute and print names in a buffer that
    // follows (after a flags word for links).
    alignas(8) unsigned char buffer[16 * 1024];
    DWORD got = 0;
    BOOL ok = ::DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &got, nullptr);
    DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    if (!ok) {
        // Not a reparse point at all: not a link, as readlink says.
        error = std::error_code(code == ERROR_NOT_A_REPARSE_POINT ? EINVAL : errno_of(code), std::generic_category());
        return {};
    }
    struct Header {
        ULONG tag;
        USHORT length;
        USHORT reserved;
        USHORT substitute_offset;
        USHORT substitute_length;
        USHORT print_offset;
        USHORT print_length;
    };
    if (got < sizeof(Header)) {
        error = std::error_code(EINVAL, std::generic_category());
        return {};
    }
    Header header;
    std::memcpy(&header, buffer, sizeof header);
    std::size_t names;
    if (header.tag == IO_REPARSE_TAG_SYMLINK) names = sizeof(Header) + sizeof(ULONG);
    else if (header.tag == IO_REPARSE_TAG_MOUNT_POINT) names = sizeof(Header);
    else {
        error = std::error_code(EINVAL, std::generic_category());
        return {};
    }
    std::size_t start = names + header.substitute_offset;
    if (start + header.substitute_length > got) {
        error = std::error_code(EINVAL, std::generic_category());
        return {};
    }
    std::wstring target(header.substitute_length / sizeof(wchar_t), L'\0');
    std::memcpy(target.data(), buffer + start, target.size() * sizeof(wchar_t));
    return fs::path(plain_form(std::move(target)));
}

namespace {

// The resolution of paths follows junctions as links, as the system does.
std::optional<fs::path> windows_link(const fs::path& path) {
    std::optional<FileInfo> entry = file_info(path, false);
    if (!entry || entry->kind != FileInfo::Kind::link) return std::nullopt;
    std::error_code ec;
    fs::path target = read_link(path, ec);
    if (ec) return fs::path();
    return target;
}

[[maybe_unused]] const bool link_reader_registered = (paths::detail::set_link_reader(windows_link), true);

}  // namespace

fs::path user_home() {
    std::wstring profile = environment(L"USERPROFILE");
    if (!profile.empty()) return fs::path(profile);
    std::wstring drive = environment(L"HOMEDRIVE");
    std::wstring path = environment(L"HOMEPATH");
    if (!path.empty()) return fs::path(drive + path);
    return {};
}

void secure_random(void* out, std::size_t n) {
    NTSTATUS status = ::BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw std::system_error(EIO, std::generic_category(), "cannot read random bytes");
}

bool is_path_separator(char c) noexcept { return c == '/' || c == '\\'; }

std::string path_part_key(std::string_view name) { return text::lower(name); }

void unset_environment(const std::string& name) {
    // The C runtime's copy (getenv) and the system's block (children).
    const std::wstring wide = windows::widen(name);
    ::_wputenv_s(wide.c_str(), L"");
    ::SetEnvironmentVariableW(wide.c_str(), nullptr);
}

Environment process_environment() {
    Environment env;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return env;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        // "=C:=C:\\work" and the like: the current folder of each drive.
        if (*entry == L'=') continue;
        std::string item = windows::narrow(entry);
        auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
    return env;
}

bool stdin_is_terminal() noexcept { return ::_isatty(0) != 0; }

}  // namespace zarv::system
