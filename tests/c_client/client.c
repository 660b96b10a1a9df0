/* A plain C client of the library: looks one user up and prints the name.
 * Usage: ambrix_c_client USER_ID. Exit status 0 when a name came back,
 * 1 when the answer was empty or the service unavailable, 2 on bad usage. */
#include "ambrix_im.h"

#include <stdio.h>

int main(int argc, char** argv) {
    char* name;
    int status;
    if (argc != 2) {
        fprintf(stderr, "usage: %s USER_ID\n", argv[0]);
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
    abx_Destory();
    return status;
}
