// SPDX-License-Identifier: MIT
/* The public header on its own, as the first and only include of a strict
 * C99 translation unit; its version macros agree with the build's. */
#include "ambrix_im.h"

#if ABX_VERSION_MAJOR != AMBRIX_BUILD_MAJOR || ABX_VERSION_MINOR != AMBRIX_BUILD_MINOR || \
    ABX_VERSION_PATCH != AMBRIX_BUILD_PATCH
#error "ABX_VERSION_* differ from the project's version"
#endif

/* Use the declarations, so that the compiler checks them. */
abx_Error header_alone_code(void) { return abx_LastError(); }
