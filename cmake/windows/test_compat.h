/* Force-included in the test programs of the Windows cross build: the POSIX
   environment calls the tests use, on the C runtime's environment and the
   system's block both (what getenv reads and what a child inherits). */
#pragma once
#ifdef __cplusplus
#include <cstdlib>
#include <string>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name)) return 0;
    ::SetEnvironmentVariableA(name, value);
    return ::_putenv_s(name, value);
}

// A path's own text (path::c_str() is wide here), as UTF-8.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, value, -1, narrow.data(), n, nullptr, nullptr);
    return setenv(name, narrow.c_str(), overwrite);
}

inline int unsetenv(const char* name) {
    ::SetEnvironmentVariableA(name, nullptr);
    return ::_putenv_s(name, "");
}
#endif
