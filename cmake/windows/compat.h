/* Force-included in every C++ file of the Windows cross build.

   mingw-w64's <stdlib.h> defines `environ` as a macro for the process
   environment, which would rewrite every parameter of that name; nothing
   here uses the macro.

   Its <stdio.h> defines `stderr` as a macro that expands to a call, which
   would rewrite every member of that name (a failed git run's standard
   error).  Here it is an object that converts to the standard error stream
   wherever a FILE* is wanted instead. */
#pragma once
#include <stdlib.h>
#undef environ

#ifdef __cplusplus
#include <cstdio>
#undef stderr
namespace zarv_compat {
struct StandardError {
    operator std::FILE*() const noexcept { return __acrt_iob_func(2); }
};
}  // namespace zarv_compat
inline constexpr zarv_compat::StandardError stderr{};
#endif
