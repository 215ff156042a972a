// Helpers of the Windows session and launcher tests: the test program's own
// path, this process's environment, output collected from a reader thread
// and the visible text of a console's output.
#pragma once

#include "terminal/conpty/conpty_session.hpp"
#include "system/system.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>

namespace zarv::wintest {

// True under Wine, whose pseudo console lacks what only real Windows shows.
inline bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string self() {
    std::u8string u8 = system::executable_path().u8string();
    return std::string(u8.begin(), u8.end());
}

// This process's environment, in its order, "=C:" entries included.
inline std::vector<std::pair<std::string, std::string>> own_environment() {
    std::vector<std::pair<std::string, std::string>> env;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
        std::string entry = system::windows::narrow(p);
        std::size_t eq = entry.find('=', 1);
        if (eq == std::string::npos) continue;
        env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    ::FreeEnvironmentStringsW(block);
    return env;
}

// `env` with PATH (any spelling) replaced by `path`, put first.
inline std::vector<std::pair<std::string, std::string>> with_path(std::vector<std::pair<std::string, std::string>> env,
                                                                  const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out{{"PATH", path}};
    for (auto& [k, v] : env) {
        std::string upper = k;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (upper != "PATH") out.emplace_back(k, v);
    }
    return out;
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("zarv-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string text() const {
        std::u8string u8 = path_.u8string();
        return std::string(u8.begin(), u8.end());
    }

private:
    std::filesystem::path path_;
};

// What a session delivered, collected from its reader thread.
class Collected {
public:
    pty_session::OutputCallback callback() {
        return [this](std::string_view data) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                bytes_.append(data);
                ++reads_;
            }
            changed_.notify_all();
        };
    }
    std::string bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    int reads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    // Waits up to `seconds` until `done` holds for the visible text.
    bool wait_for(const std::function<bool(const std::string&)>& done, double seconds = 30.0);
    bool wait_for_text(const std::string& part, double seconds = 30.0) {
        return wait_for([&](const std::string& text) { return text.find(part) != std::string::npos; }, seconds);
    }
    std::string visible() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    int reads_ = 0;
};

// The text of a console's output without its control sequences and line
// ends, the way a reader sees it on the screen (lines joined by "\n").
inline std::string visible_text(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\x1b' && i + 1 < bytes.size()) {
            char kind = bytes[i + 1];
            if (kind == '[') {
                std::size_t j = i + 2;
                while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
                i = j;
                continue;
            }
            if (kind == ']') {
                std::size_t j = i + 2;
                while (j < bytes.size() && bytes[j] != '\x07' && !(bytes[j] == '\x1b' && j + 1 < bytes.size()))
                    ++j;
                i = bytes[j] == '\x07' ? j : j + 1;
                continue;
            }
            ++i;
            continue;
        }
        if (c == '\r') continue;
        out.push_back(c);
    }
    return out;
}

inline std::string Collected::visible() const { return visible_text(bytes()); }

inline bool Collected::wait_for(const std::function<bool(const std::string&)>& done, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return done(visible_text(bytes_)); });
}

}  // namespace zarv::wintest
