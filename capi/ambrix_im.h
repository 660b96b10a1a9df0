/*
 * libAmbrix: C interface to the identity directory and its single-sign-on
 * service.
 *
 * Texts: every text passed in or handed out is a NUL-terminated string in
 * GB2312. A text the library returns is NULL when the service answered with an
 * empty text.
 *
 * Ownership: everything a function returns is a fresh block from malloc that
 * belongs to the caller; release it with the function named in its comment
 * (or part by part with free). Everything the caller passes in stays the
 * caller's. Every release function accepts NULL.
 *
 * Failure: functions returning a pointer return NULL, functions returning int
 * return 0. A failure cannot be told apart from an empty or false answer; the
 * reason, where there is one, is in the error log (AMBRIX_ERROR_LOG, by
 * default /tmp/ambrixError.txt) and tval holds the time of its latest entry.
 *
 * Connection: the first operation reads the configuration (AMBRIX_CONFIG, or
 * /opt/ambrix/etc/client.properties, else /etc/client.properties), connects
 * and authenticates (threads arriving meanwhile wait for it); later
 * operations reuse that connection without a lock. Any number of threads may
 * call at once; do not call abx_Destory while other calls run.
 */
#ifndef AMBRIX_IM_H
#define AMBRIX_IM_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ABX_API __attribute__((visibility("default")))
#else
#define ABX_API
#endif

/* ---- Records ------------------------------------------------------------ */

/* A directory group. Released with abx_FreeGroup. */
typedef struct _tagAbxGroup {
    char* id;   /* NULL when empty */
    char* name; /* display name; NULL when empty */
} _tagAbxGroup;

/* One identity of a user. Released with abx_FreeIdentity. */
typedef struct _tagAbxIdentity {
    char* id;
    char* name;
} _tagAbxIdentity;

/* A single-sign-on token; the service's date is not carried.
 * Released with abx_FreeSSOToken. */
typedef struct _tagAbxSSOToken {
    char* tokenId;
    char* userId;
} _tagAbxSSOToken;

/* One attribute of an answer: its name and its NULL-terminated values
 * (never NULL; an empty list holds only the terminator). Released with
 * abx_FreeMap. */
typedef struct _tagAbxMap {
    char* key;
    char** values;
} _tagAbxMap;

/* An attribute the caller hands in: name must not be NULL; values is a
 * NULL-terminated array or NULL for no values. Built by the caller;
 * abx_FreeAttribute releases one whose parts all come from malloc. */
typedef struct _tagAbxAttribute {
    char* name;
    char** values;
} _tagAbxAttribute;

/* The time of the latest error-log entry (0 until there is one). */
extern ABX_API time_t tval;

/* ---- Connection --------------------------------------------------------- */

/* Reads the configuration and creates the library's communicator. Optional:
 * the first operation calls it. A second call after a successful one does
 * nothing. Failures go to stderr and the error log. */
ABX_API void abx_Init(void);

/* Ends the library's identity at the service and releases the connection.
 * Without a prior abx_Init it does nothing. The next operation connects and
 * authenticates anew. */
ABX_API void abx_Destory(void);

/* ---- Release functions (each accepts NULL) ------------------------------ */

ABX_API void abx_FreeString(char* text);
/* Every text up to the terminating NULL, then the array. */
ABX_API void abx_FreeStringArray(char** texts);
ABX_API void abx_FreeGroup(_tagAbxGroup* group);
ABX_API void abx_FreeIdentity(_tagAbxIdentity* identity);
ABX_API void abx_FreeSSOToken(_tagAbxSSOToken* token);
ABX_API void abx_FreeMap(_tagAbxMap* map);
ABX_API void abx_FreeAttribute(_tagAbxAttribute* attribute);
/* Each record up to the terminating NULL, then the array. */
ABX_API void abx_FreeGroupArray(_tagAbxGroup** groups);
ABX_API void abx_FreeIdentityArray(_tagAbxIdentity** identities);
ABX_API void abx_FreeSSOTokenArray(_tagAbxSSOToken** tokens);
ABX_API void abx_FreeMapArray(_tagAbxMap** maps);

/* ---- User queries ------------------------------------------------------- */

/* The user's display name. Release: abx_FreeString. NULL when the name is
 * empty, userId is NULL or "", or on failure. */
ABX_API char* abx_GetUserNameByID(const char* userId);

/* 1 when the user exists; 0 when not, for NULL or "" and on failure. */
ABX_API int abx_IsUserExist(const char* userId);

/* The values of one attribute of a user, NULL-terminated, in the service's
 * order; an empty value is kept as "". Release: abx_FreeStringArray.
 * NULL when either text is NULL or "", or on failure (reported on stderr and
 * in the error log). */
ABX_API char** abx_GetUserAttribute(const char* userId, const char* attrName);

/* The values of one attribute of any directory entry. Release:
 * abx_FreeStringArray. NULL when either text is NULL or "", or on failure. */
ABX_API char** abx_GetEntryAttribute(const char* entry, const char* attrName);

/* Several attributes of a user at once: one record per attribute the service
 * answered, in byte order of the names. attrNames is NULL-terminated and must
 * hold at least one name. Release: abx_FreeMapArray. NULL when userId is NULL
 * or "", attrNames is NULL or empty, or on failure. */
ABX_API _tagAbxMap** abx_GetUserAttributes(const char* userId, char** attrNames);

/* The user's identities, NULL-terminated, in the service's order. Release:
 * abx_FreeIdentityArray. NULL when userId is NULL or "", or on failure. */
ABX_API _tagAbxIdentity** abx_GetUserIdentities(const char* userId);

/* The user's first identity. Release: abx_FreeIdentity. NULL when the user
 * has none, userId is NULL or "", or on failure. */
ABX_API _tagAbxIdentity* abx_GetUserFirstIdentity(const char* userId);

/* ---- Authentication and single sign-on ---------------------------------- */

/* 1 when the service accepts the password; 0 when not, for NULL or "" in
 * either place, and on failure (which is not reported anywhere). */
ABX_API int abx_CheckPassword(const char* userId, const char* password);

/* A new token for a correct password. Release: abx_FreeSSOToken. NULL when no
 * token is issued, either text is NULL or "", or on failure. */
ABX_API _tagAbxSSOToken* abx_CreateSSOToken(const char* userId, const char* password);

/* The token record the service answers for a token text. Release:
 * abx_FreeSSOToken. NULL for an invalid token, NULL or "", or on failure
 * (reported on stderr and in the error log). */
ABX_API _tagAbxSSOToken* abx_ValidateToken(const char* token);

/* Ends a token. 1 once the service has answered; 0 for NULL or "" and on
 * failure. */
ABX_API int abx_DestroySSOToken(const char* token);

/* The user a token stands for. Release: abx_FreeString. NULL when the service
 * knows none, token is NULL or "", or on failure (reported on stderr and in
 * the error log). */
ABX_API char* abx_GetCurrentUser(const char* token);

/* The service's login address. Release: abx_FreeString. NULL when empty or on
 * failure (reported on stderr and in the error log). */
ABX_API char* abx_GetLoginURL(void);

/* The service's logout address. Release: abx_FreeString. NULL when empty or
 * on failure (reported on stderr and in the error log). */
ABX_API char* abx_GetLogoutURL(void);

/* ---- Group and organisation queries ------------------------------------- */
/* Group arrays are NULL-terminated, in the service's order, released with
 * abx_FreeGroupArray; single groups with abx_FreeGroup; user lists with
 * abx_FreeStringArray. Every function returns NULL for a NULL or "" text
 * argument and on failure. */

/* Every group of the directory. */
ABX_API _tagAbxGroup** abx_GetGroups(void);
/* The root of the group tree; a record (possibly with NULL members) once the
 * service has answered. */
ABX_API _tagAbxGroup* abx_GetRootGroup(void);
/* The direct subgroups of a group. */
ABX_API _tagAbxGroup** abx_GetSubGroups(const char* groupId);
/* The groups with this display name. */
ABX_API _tagAbxGroup** abx_GetGroupByName(const char* groupName);
/* One group by its identifier; a record with NULL members when the service
 * answers with empty texts. */
ABX_API _tagAbxGroup* abx_GetGroupByID(const char* groupId);
/* The groups of a user; NULL as well when any group's name carries the
 * service's fault marker. */
ABX_API _tagAbxGroup** abx_GetUserGroup(const char* userId);
/* The groups of a user, fault markers included. */
ABX_API _tagAbxGroup** abx_GetUserGroupNew(const char* userId);
/* The users of a group; NULL as well when any user text carries the
 * service's fault marker. */
ABX_API char** abx_GetUserByGroup(const char* groupId);
/* The users of a group, fault markers included. */
ABX_API char** abx_GetUserByGroupNew(const char* groupId);
/* The same list as abx_GetUserByGroupNew. */
ABX_API char** abx_GetUserNameByGroup(const char* groupId);
/* The first-level groups of an organisation. */
ABX_API _tagAbxGroup** abx_GetOrgFirstLevelGroups(const char* orgId);
/* All groups of an organisation; NULL as well when any group's name carries
 * the service's fault marker. */
ABX_API _tagAbxGroup** abx_GetOrgAllGroups(const char* orgId);
/* All groups of an organisation, fault markers included. */
ABX_API _tagAbxGroup** abx_GetOrgAllGroupsNew(const char* orgId);
/* The values of an organisation's attribute. NULL when either text is NULL or
 * "", or on failure. */
ABX_API char** abx_GetOrgAttribute(const char* orgId, const char* attrName);

/* ---- Directory updates -------------------------------------------------- */
/* Each returns 1 when the service answers true and 0 when it answers false,
 * for a rejected argument, and on failure. Nothing passed in is kept or
 * released. A group record needs non-NULL id and name (either may be ""); an
 * attribute record needs a non-NULL name; NULL records are rejected. */

/* Sends the four texts, in this order, to the service (all four required);
 * the reference service replaces value1 of the attribute with value2. */
ABX_API int abx_UpdateUserAttribute(const char* userId, const char* attrName,
                                    const char* value1, const char* value2);
/* Adds the attribute's values to the user. */
ABX_API int abx_AddUserAttribute(const char* userId, const _tagAbxAttribute* attr);
/* Removes the attribute's values from the user. */
ABX_API int abx_DeleteUserAttribute(const char* userId, const _tagAbxAttribute* attr);
/* Whether the user belongs to the group. */
ABX_API int abx_IsUserInGroup(const char* userId, const _tagAbxGroup* group);
ABX_API int abx_AddUserToGroup(const char* userId, const _tagAbxGroup* group);
ABX_API int abx_DeleteUserFromGroup(const char* userId, const _tagAbxGroup* group);
/* userList is NULL-terminated and must hold at least one entry. */
ABX_API int abx_AddUsersToGroup(char** userList, const _tagAbxGroup* group);
ABX_API int abx_DeleteUsersFromGroup(char** userList, const _tagAbxGroup* group);
/* Places the group under the container group. */
ABX_API int abx_AddGroupToContainer(const _tagAbxGroup* group, const char* container);
/* Takes the group out of its container. */
ABX_API int abx_DeleteGroupFromContainer(const _tagAbxGroup* group);

#ifdef __cplusplus
}
#endif

#endif /* AMBRIX_IM_H */
