/* SPDX-License-Identifier: MIT */
/* The public header as the oldest C compilers of its users read it: built
 * with -std=c89 -pedantic -Werror, so a construct newer than C89 fails the
 * build. */
#include "ambrix_im.h"

int ambrix_c89_header_compiles(void) { return ABX_OK; }
