/* Force-included in every file of the Windows cross build.  mingw-w64's
   <stdlib.h> defines `environ` as a macro for the process environment, which
   would rewrite every parameter of that name; nothing here uses the macro. */
#pragma once
#include <stdlib.h>
#undef environ
