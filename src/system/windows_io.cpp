// Files and locks of the Windows implementation: FileLock and its probe,
// replace, temporary files, the safe read-only open, read-only removal and
// refused links.
#include "system/windows.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/locking.h>
#include <sys/stat.h>
#include <thread>

namespace zarv::system::windows {

namespace fs = std::filesystem;

namespace {

// Local copies of Windows constants, given trailing underscores so they do not collide with the
// macros that <windows.h> defines under the same names.
constexpr DWORD SYNCHRONIZE_ = 0x00100000;
constexpr DWORD ERROR_FILE_NOT_FOUND_ = 2;
constexpr DWORD ERROR_ACCESS_DENIED_ = 5;
constexpr DWORD ERROR_LOCK_VIOLATION_ = 33;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD_ = 1314;
constexpr DWORD FILE_ATTRIBUTE_READONLY_ = 1;
constexpr DWORD NAME_SURROGATE = 0x20000000;

// Any duration unit is converted to microseconds before sleeping, so the poll constants can use
// whatever unit suits them.
template <class Duration>
void pause(Duration d) {
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(d));
}

// Two lowercase hex digits per byte, high nibble first, so 6 bytes give 12 characters.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0xF];
    }
    return out;
}

void random_bytes(unsigned char* out, std::size_t n) {
    NTSTATUS status = ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // BCrypt reports failure as a negative NTSTATUS, and that case throws an EIO error of the
    // generic category.
    if (status < 0) throw OSError(std::error_code(EIO, std::generic_category()), "No random bytes");
}

// Returns 64 hex characters. The provider is closed whether or not hashing succeeded, and a
// failure to open or to hash both end in the same throw.
std::string sha256_hex(const std::string& data) {
    std::array<unsigned char, 32> digest{};
    BCRYPT_ALG_HANDLE alg = nullptr;
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (status >= 0) {
        status = ::BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                              static_cast<ULONG>(data.size()), digest.data(), static_cast<ULONG>(digest.size()));
        ::BCryptCloseAlgorithmProvider(alg, 0);
    }
    if (status < 0) throw OSError(std::error_code(EIO, std::generic_category()), "No SHA-256 digest");
    return hex(digest.data(), digest.size());
}

// One _locking call on byte 0 (it starts at the file position).
void lock_byte(int fd, int mode) {
    // _locking acts from the current file position, so seeking to 0 makes every lock and unlock
    // cover the same byte whatever I/O came before.
    if (::_lseeki64(fd, 0, SEEK_SET) < 0) detail::throw_errno(errno, "lock");
    // Both errno and the last error are cleared so that the checks below reflect only this
    // _locking call.
    errno = 0;
    ::SetLastError(0);
    if (::_locking(fd, mode, 1) != 0) {
        int err = errno;
        // Wine's C runtime refuses a held byte with errno 0 and the lock
        // violation as its last error.
        if (err == 0 && ::GetLastError() == ERROR_LOCK_VIOLATION_) err = EACCES;
        // A failure that leaves errno at 0 with no recognised last error still throws, as EIO.
        throw OSError::from_errno(err == 0 ? EIO : err, {}, std::nullopt);
    }
}

// The errno values treated as the byte being held by another holder; acquire polls on these and
// rethrows anything else.
bool is_locked_errno(int err) { return err == EACCES || err == EDEADLOCK; }

}  // namespace

// Maps a lock file to the name of its marker mutex. The full path makes relative and absolute
// spellings of the same file agree, and hashing gives a fixed-length name with no backslashes
// after the "Local\" session prefix.
std::string mutex_name(const fs::path& path) {
    std::wstring given = path.wstring();
    DWORD n = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (n == 0) throw OSError::from_windows(::GetLastError(), path);
    std::wstring full(n, L'\0');
    // The sizing call counts the terminator and this call returns the length without it, hence the
    // resize below.
    n = ::GetFullPathNameW(given.c_str(), n, full.data(), nullptr);
    if (n == 0) throw OSError::from_windows(::GetLastError(), path);
    full.resize(n);
    for (wchar_t& c : full)
        if (c == L'/') c = L'\\';
    // The invariant locale's lower case: the same in every process,
    // whatever the user's locale.
    int m = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.c_str(), static_cast<int>(full.size()),
                            nullptr, 0, nullptr, nullptr, 0);
    if (m <= 0) throw OSError::from_windows(::GetLastError(), path);
    std::wstring folded(static_cast<std::size_t>(m), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.c_str(), static_cast<int>(full.size()),
                    folded.data(), m, nullptr, nullptr, 0);
    return "Local\\zarv-" + sha256_hex(narrow(folded));
}

// ---- FileLock ---------------------------------------------------------------------

FileLock::FileLock(fs::path path) : path_(std::move(path)) {}

// Errors from release are swallowed so that destruction never throws.
FileLock::~FileLock() {
    try {
        release();
    } catch (...) {
    }
}

// The moved-from lock is left with fd -1 and mutex 0, so its release and destructor do nothing.
FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), mutex_(other.mutex_) {
    other.fd_ = -1;
    other.mutex_ = 0;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        try {
            // Any lock this object already holds is released before it takes over the other one.
            release();
        } catch (...) {
        }
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        mutex_ = other.mutex_;
        other.fd_ = -1;
        other.mutex_ = 0;
    }
    return *this;
}

// Order: open or create the lock file, poll the byte lock without blocking, then create the named
// mutex as the mark that lock_held looks for. Returns false only when wait is false and the byte
// is held elsewhere; throws if this object already holds the lock.
bool FileLock::acquire(bool wait) {
    if (fd_ >= 0) throw std::runtime_error(path_.string() + " is already locked by this holder.");
    int fd = ::_wopen(path_.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) detail::throw_errno(errno, path_.string());
    HANDLE mutex = nullptr;
    try {
        for (;;) {
            try {
                lock_byte(fd, _LK_NBLCK);
                break;
            } catch (const OSError& e) {
                // Only a generic-category EACCES or EDEADLOCK counts as held; any other failure
                // propagates and closes the file.
                if (!is_locked_errno(e.code().value()) || e.code().category() != std::generic_category()) throw;
                if (!wait) {
                    ::_close(fd);
                    return false;
                }
            }
            pause(LOCK_POLL);
        }
        std::wstring name = widen(mutex_name(path_));
        // The mutex is created unowned; its existence is the mark, and CreateMutexW also opens one
        // that already exists.
        mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
        if (!mutex) {
            DWORD code = ::GetLastError();
            // The byte is unlocked before the rethrow so a failed acquire leaves no lock; the
            // outer catch closes the file for any exception, including one from this unlock.
            lock_byte(fd, _LK_UNLCK);
            throw OSError::from_windows(code, path_);
        }
    } catch (...) {
        ::_close(fd);
        throw;
    }
    fd_ = fd;
    mutex_ = reinterpret_cast<std::uintptr_t>(mutex);
    return true;
}

void FileLock::release() {
    if (fd_ < 0) return;
    int fd = fd_;
    std::uintptr_t mutex = mutex_;
    // The fields are cleared before any call that can throw, so after a failure the object counts
    // as released and a second call returns at once.
    fd_ = -1;
    mutex_ = 0;
    // The mark goes first, so the probe never sees a mark without the lock.
    if (mutex) ::CloseHandle(reinterpret_cast<HANDLE>(mutex));
    try {
        // The descriptor is closed even when the unlock throws.
        lock_byte(fd, _LK_UNLCK);
    } catch (...) {
        ::_close(fd);
        throw;
    }
    ::_close(fd);
}

// Probes only the named mutex, which exists while some holder keeps its handle open. Not found
// means no holder; access denied means it exists under another owner, so that also counts as held;
// any other error throws.
bool lock_held(const fs::path& path) {
    std::wstring name = widen(mutex_name(path));
    HANDLE h = ::OpenMutexW(SYNCHRONIZE_, FALSE, name.c_str());
    if (h) {
        ::CloseHandle(h);
        return true;
    }
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND_) return false;
    if (code == ERROR_ACCESS_DENIED_) return true;  // there, but not ours to open
    throw OSError::from_windows(code, path);
}

// ---- files ------------------------------------------------------------------------

namespace {
// Errors of a file that is in use at the moment, which replace waits out rather than reporting.
bool refused(DWORD code) { return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }
}  // namespace

// At least one move is always tried. Refused moves are retried every REPLACE_POLL until
// REPLACE_RETRY has passed, and the last error is then thrown; any other error throws at once,
// naming the source.
void replace(const fs::path& source, const fs::path& target) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(REPLACE_RETRY);
    for (;;) {
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
        DWORD code = ::GetLastError();
        if (!refused(code) || std::chrono::steady_clock::now() >= deadline)
            throw OSError::from_windows(code, source);
        pause(REPLACE_POLL);
    }
}

TempFile mkstemp(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    // The folder is made absolute so the returned path stays valid if the working folder changes.
    fs::path base = fs::absolute(dir);
    for (int attempt = 0; attempt < MKSTEMP_TRIES; ++attempt) {
        unsigned char bytes[6];
        random_bytes(bytes, sizeof bytes);
        // The name is prefix, 12 random hex characters, then suffix, e.g. t + 12 hex + .tmp;
        // _O_EXCL makes creation fail rather than open an existing file.
        fs::path path = base / fs::u8path(prefix + hex(bytes, sizeof bytes) + suffix);
        int fd = ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
        if (fd >= 0) return TempFile{fd, path};
        int err = errno;
        if (err == EEXIST) continue;
        // Windows refuses a file over a folder's name with "access denied":
        // that name is taken.  Any other refusal is the folder's own.
        std::error_code ec;
        if (err == EACCES && fs::is_directory(path, ec)) continue;
        detail::throw_errno(err, path.string());
    }
    // Reached only when all MKSTEMP_TRIES names were taken.
    throw OSError::from_errno(EEXIST, "No usable temporary name found", dir);
}

void readable_by_all(int /*fd*/) {}

// Opens the entry itself without following a reparse point, reads its attributes, and refuses
// links and name-surrogate reparse points with ELOOP. It then opens the name for reading and
// compares volume serial and file index with the first look; a mismatch means the name pointed
// elsewhere between the two opens, so the descriptor is closed and ELOOP is thrown.
int open_regular(const fs::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) throw OSError::from_windows(::GetLastError(), path);
    BY_HANDLE_FILE_INFORMATION seen{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    BOOL ok = ::GetFileInformationByHandle(h, &seen);
    // The tag is read only for reparse points; otherwise it stays zeroed, and the link test below
    // also requires the reparse attribute.
    if (ok && (seen.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        ok = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
    // The last error is taken before CloseHandle, which could overwrite it.
    DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) throw OSError::from_windows(code, path);
    if ((seen.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || (tag.ReparseTag & NAME_SURROGATE)))
        throw OSError::from_errno(ELOOP, "It is a link", path);
    // Not inherited, as every descriptor of the system.
    int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) detail::throw_errno(errno, path.string());
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &opened)) {
        DWORD err = ::GetLastError();
        ::_close(fd);
        throw OSError::from_windows(err, path);
    }
    if (opened.dwVolumeSerialNumber != seen.dwVolumeSerialNumber || opened.nFileIndexHigh != seen.nFileIndexHigh ||
        opened.nFileIndexLow != seen.nFileIndexLow) {
        ::_close(fd);
        throw OSError::from_errno(ELOOP, "It changed while being opened", path);
    }
    return fd;
}

// Retries a failed removal: only when the original error is a system_error meaning permission
// denied and the entry carries the read-only attribute is that attribute cleared and function
// called again. In every other case the original error is rethrown, and errors from function
// itself propagate.
void remove_read_only(const std::function<void(const fs::path&)>& function, const fs::path& path,
                      std::exception_ptr error) {
    if (!error) throw std::invalid_argument("remove_read_only needs the error of the failed removal");
    DWORD attributes = ::GetFileAttributesW(path.c_str());  // of the entry itself, never a link's target
    if (attributes == INVALID_FILE_ATTRIBUTES) std::rethrow_exception(error);
    bool access_refused = false;
    try {
        // The stored exception is rethrown only to inspect its type; any error that is not a
        // system_error leaves access_refused false.
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        access_refused = e.code() == std::errc::permission_denied;
    } catch (...) {
    }
    if (!access_refused || !(attributes & FILE_ATTRIBUTE_READONLY_)) std::rethrow_exception(error);
    if (::_wchmod(path.c_str(), _S_IWRITE | _S_IREAD) != 0) std::rethrow_exception(error);
    function(path);
}

bool links_refused(const std::error_code& error) {
    // The privilege-not-held number counts in either category, windows_category or
    // std::system_category; a generic-category error with the same number does not.
    return error.value() == static_cast<int>(ERROR_PRIVILEGE_NOT_HELD_) &&
           (error.category() == windows_category() || error.category() == std::system_category());
}

bool links_refused(const std::system_error& error) { return links_refused(error.code()); }

}  // namespace zarv::system::windows
