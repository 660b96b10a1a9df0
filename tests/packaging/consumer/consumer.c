// SPDX-License-Identifier: MIT
/* A C program of the kind an application writes against the installed
 * library: ask the service for a user's name, print it, release it.
 *   consumer_c <userId>     (configuration from AMBRIX_CONFIG)
 * Exit status 0 when a name came back. */
#include <ambrix_im.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <userId>\n", argv[0]);
        return 2;
    }
    char* name = abx_GetUserNameByID(argv[1]);
    abx_Error why = abx_LastError();
    int exists = abx_IsUserExist(argv[1]);
    if (name)
        printf("name: %s\n", name);
    else if (why != ABX_NOT_FOUND)
        fprintf(stderr, "failed: %s\n", abx_LastErrorMessage());
    printf("exists: %d\n", exists);
    abx_FreeString(name);
    abx_Destory();
    return name && exists ? 0 : 1;
}
