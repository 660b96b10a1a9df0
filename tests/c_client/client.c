// SPDX-License-Identifier: MIT
/* A plain C client of the library: looks one user up and prints the name.
 * Usage: ambrix_c_client USER_ID [--no-destroy]. Exit status 0 when a name
 * came back, 1 when the answer was empty or the service unavailable, 2 on bad
 * usage. With --no-destroy it exits without abx_Destory, as careless
 * programs do. */
#include "ambrix_im.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    char* name;
    int status;
    int destroy = 1;
    if (argc == 3 && strcmp(argv[2], "--no-destroy") == 0) {
        destroy = 0;
    } else if (argc != 2) {
        fprintf(stderr, "usage: %s USER_ID [--no-destroy]\n", argv[0]);
        return 2;
    }
    name = abx_GetUserNameByID(argv[1]);
    if (name) {
        printf("name: %s\n", name);
        status = 0;
    } else {
        printf("name: (none)\n");
        status = 1;
    }
    abx_FreeString(name);
    if (destroy) abx_Destory();
    return status;
}
