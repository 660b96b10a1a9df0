// SPDX-License-Identifier: MIT
/* The public header used from C: the records as a C caller builds them with
 * malloc and releases them with the abx_Free* family, the NULL cases, and the
 * argument checks that answer without a connection. */
#include "ambrix_im.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Checks the C view of the record types and of the functions that release them, without a server.
// main runs four groups in turn: member offsets, release of NULL, release of hand-built records,
// and refused arguments. CHECK adds each miss to this counter and carries on, and main turns the
// count into the exit status. The release groups contain no CHECK; they pass by returning without
// a crash or a leak report.
static int failures = 0;

// The do/while wrapper makes the macro a single statement, so it can stand in an unbraced if with
// a semicolon after it.
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                  \
        }                                                                \
    } while (0)

// The result comes from malloc, as the abx_Free functions expect, and passes to whichever record
// it is stored in. The extra byte holds the terminator.
static char* copy(const char* text) {
    char* p = (char*)malloc(strlen(text) + 1);
    if (!p) abort();
    strcpy(p, text);
    return p;
}

/* A NULL-terminated array of copies of the given texts. */
static char** textArray(int count, const char* const* texts) {
    // One zeroed slot more than there are texts: the loop leaves the last one NULL, which ends the
    // list. Three texts take four slots; a count of 0 gives one slot holding just the end mark.
    char** array = (char**)calloc((size_t)count + 1, sizeof(char*));
    int i;
    if (!array) abort();
    for (i = 0; i < count; ++i) array[i] = copy(texts[i]);
    return array;
}

static void layout(void) {
    /* Two pointer members each, in this order. */
    CHECK(offsetof(_tagAbxGroup, id) == 0);
    // The second member must follow the first with no gap, at offset 8 where pointers have 8
    // bytes. Callers compiled against the header depend on these positions, so members must not be
    // reordered or inserted.
    CHECK(offsetof(_tagAbxGroup, name) == sizeof(char*));
    CHECK(sizeof(_tagAbxGroup) == 2 * sizeof(char*));
    CHECK(offsetof(_tagAbxIdentity, id) == 0);
    CHECK(offsetof(_tagAbxIdentity, name) == sizeof(char*));
    CHECK(offsetof(_tagAbxSSOToken, tokenId) == 0);
    CHECK(offsetof(_tagAbxSSOToken, userId) == sizeof(char*));
    CHECK(sizeof(_tagAbxSSOToken) == 2 * sizeof(char*));
    CHECK(offsetof(_tagAbxMap, key) == 0);
    CHECK(offsetof(_tagAbxMap, values) == sizeof(char*));
    CHECK(offsetof(_tagAbxAttribute, name) == 0);
    CHECK(offsetof(_tagAbxAttribute, values) == sizeof(char*));
}

static void releaseNull(void) {
    abx_FreeString(NULL);
    abx_FreeStringArray(NULL);
    abx_FreeGroup(NULL);
    abx_FreeIdentity(NULL);
    abx_FreeSSOToken(NULL);
    abx_FreeMap(NULL);
    abx_FreeAttribute(NULL);
    abx_FreeGroupArray(NULL);
    abx_FreeIdentityArray(NULL);
    abx_FreeSSOTokenArray(NULL);
    abx_FreeMapArray(NULL);
}

/* Built part by part with malloc; LeakSanitizer proves every part freed. */
static void releaseBuilt(void) {
    // The empty text in the middle matters: a release loop that stopped at "" instead of at NULL
    // would leave "c" behind.
    static const char* const values[] = {"a", "", "c"};
    // calloc supplies the NULL that ends each array: three slots hold two records, and two slots
    // hold one token.
    _tagAbxGroup** groups = (_tagAbxGroup**)calloc(3, sizeof(_tagAbxGroup*));
    _tagAbxIdentity** identities = (_tagAbxIdentity**)calloc(3, sizeof(_tagAbxIdentity*));
    _tagAbxSSOToken** tokens = (_tagAbxSSOToken**)calloc(2, sizeof(_tagAbxSSOToken*));
    _tagAbxMap** maps = (_tagAbxMap**)calloc(3, sizeof(_tagAbxMap*));
    _tagAbxAttribute* attribute = (_tagAbxAttribute*)malloc(sizeof(_tagAbxAttribute));
    if (!groups || !identities || !tokens || !maps || !attribute) abort();

    groups[0] = (_tagAbxGroup*)malloc(sizeof(_tagAbxGroup));
    groups[0]->id = copy("g1");
    groups[0]->name = copy("group");
    groups[1] = (_tagAbxGroup*)calloc(1, sizeof(_tagAbxGroup)); /* both NULL */
    // Releases the array, its records and their strings together, so groups must not be touched
    // afterwards.
    abx_FreeGroupArray(groups);

    identities[0] = (_tagAbxIdentity*)malloc(sizeof(_tagAbxIdentity));
    // One record lacks the id and the next lacks the name, so a NULL member must not keep its
    // neighbour from being freed.
    identities[0]->id = NULL;
    identities[0]->name = copy("n");
    identities[1] = (_tagAbxIdentity*)malloc(sizeof(_tagAbxIdentity));
    identities[1]->id = copy("i");
    identities[1]->name = NULL;
    abx_FreeIdentityArray(identities);

    tokens[0] = (_tagAbxSSOToken*)malloc(sizeof(_tagAbxSSOToken));
    tokens[0]->tokenId = copy("t");
    tokens[0]->userId = NULL;
    abx_FreeSSOTokenArray(tokens);

    maps[0] = (_tagAbxMap*)malloc(sizeof(_tagAbxMap));
    maps[0]->key = copy("mail");
    maps[0]->values = textArray(3, values);
    maps[1] = (_tagAbxMap*)malloc(sizeof(_tagAbxMap));
    maps[1]->key = NULL;
    maps[1]->values = NULL;
    abx_FreeMapArray(maps);

    attribute->name = copy("cn");
    attribute->values = textArray(3, values);
    abx_FreeAttribute(attribute);

    // A list that holds nothing but its end mark still has to be freed itself.
    abx_FreeStringArray(textArray(0, values));
    abx_FreeString(copy("x"));
}

/* Rejected arguments answer at once, without reading any configuration. */
static void rejected(void) {
    // An attribute list with no names in it, which is refused just like a missing user.
    char* noNames[] = {NULL};
    CHECK(abx_GetUserNameByID(NULL) == NULL);
    CHECK(abx_GetUserNameByID("") == NULL);
    CHECK(abx_IsUserExist("") == 0);
    CHECK(abx_GetUserAttributes("u", noNames) == NULL);
    CHECK(abx_CheckPassword("u", "") == 0);
    CHECK(abx_ValidateToken(NULL) == NULL);
    CHECK(abx_DestroySSOToken("") == 0);
}

int main(void) {
    layout();
    releaseNull();
    releaseBuilt();
    rejected();
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    // Returns 1 for any number of misses, because an exit status keeps 8 bits and a count of 256
    // would read as 0.
    return failures ? 1 : 0;
}
