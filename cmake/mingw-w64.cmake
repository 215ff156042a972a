# Cross-compiles for 64-bit Windows with Debian's mingw-w64 compiler (the
# variant with POSIX threads, which std::thread needs).  Programs are linked
# statically, so they run without the compiler's DLLs (also under Wine).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZARV_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZARV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZARV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZARV_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZARV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs (job nesting needs 8; the rest of the layer assumes 10).
add_compile_definitions(_WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000006)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
