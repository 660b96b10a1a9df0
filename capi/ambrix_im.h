/* SPDX-License-Identifier: MIT */
/*
 * libAmbrix: C interface to the identity directory and its single-sign-on
 * service.
 *
 * This header is the reference of the interface: every declaration below
 * says what it does, what it returns and who releases it, what NULL and 0
 * mean, which error codes it can leave, and whether several threads may call
 * it at once. docs/api.md is the guide (concepts, configuration, examples).
 *
 * TEXTS
 *   Every text passed in or handed out is a NUL-terminated string in the
 *   callers' code set: GB2312 unless the configuration's abx.CodePage names
 *   GB18030 or UTF-8 (see abx_CodePage). A text the library returns is NULL
 *   when the service answered with an empty text; inside string arrays an
 *   empty entry is kept as "". A text that has no form in the other code set
 *   (under UTF-8: one that is no well-formed UTF-8) is passed on unconverted
 *   by a read, and the call leaves ABX_CONVERSION, also when the service
 *   then fails the call for that text; a write refuses it before sending,
 *   with ABX_CONVERSION.
 *
 * OWNERSHIP
 *   Everything a function returns is a fresh block from malloc that belongs
 *   to the caller; release it with the function its comment names (or part
 *   by part with free). Everything the caller passes in stays the caller's:
 *   the library neither keeps nor releases it. Every release function
 *   accepts NULL.
 *
 * FAILURE AND THE ERROR CHANNEL
 *   Functions returning a pointer return NULL, functions returning int
 *   return 0, both for an empty or false answer and for a failure. To tell
 *   them apart, ask abx_LastError() on the same thread right after the call:
 *     ABX_OK                the answer is the service's (never with NULL/0)
 *     ABX_NOT_FOUND         the service answered, and its answer is empty,
 *                           NULL or false
 *     anything else         the call failed; abx_LastErrorMessage() says how
 *   Every abx_ operation, abx_Init and abx_Destory set the calling thread's
 *   code. The release functions, abx_LastError, abx_LastErrorMessage,
 *   abx_ErrorText, abx_Version and abx_CodePage leave it as it is, so a
 *   result may be released before its code is read.
 *   "Connection errors" below are ABX_NOT_CONFIGURED, ABX_UNREACHABLE,
 *   ABX_REFUSED and ABX_TIMEOUT (from setting the connection up, or from the
 *   call); "call errors" are the connection errors, ABX_SERVICE_ERROR and
 *   ABX_INTERNAL.
 *
 * ERROR LOG
 *   A failed call of most operations also appends one entry to the error log
 *   (AMBRIX_ERROR_LOG, by default /tmp/ambrixError.txt; mode 0600, never
 *   through a symbolic link): a line of asterisks and the time, a fixed
 *   message in the callers' code set, the middleware's description. tval
 *   holds the time of its latest entry. At most 100 entries are written at
 *   once, then 1 a second; the rest are counted, and the next entry (and the
 *   next stderr report) is preceded by one line "N entries left out since
 *   <time> (...)". "Reported" below means the
 *   description is printed on stderr before the entry is written. Nothing
 *   the library writes holds a password, a token or an argument.
 *
 * CONNECTION AND THREADS
 *   The first operation reads the configuration (AMBRIX_CONFIG, or
 *   /opt/ambrix/etc/client.properties, else /etc/client.properties; it
 *   prints "use config FILE" on stdout), connects and authenticates (a
 *   connection lost or not made meanwhile is made afresh and both steps are
 *   tried once more); threads arriving meanwhile wait for it, and when it
 *   fails they fail with its code and message (writing nothing) instead of
 *   each trying again; the next operation after the failure tries again.
 *   Later operations reuse that connection
 *   without a lock: any number of threads may call every operation at once.
 *   abx_Init and abx_Destory are not to be called while other calls run.
 *   exit() closes the library: the operations of other threads, running or
 *   made later, fail with ABX_NOT_CONFIGURED, and the exit does not wait
 *   for the service. The exiting thread's own exit hooks may still call,
 *   unless other threads' calls were running when exit() began or the hook
 *   was registered before the library was loaded.
 *   While set up, the middleware ignores SIGPIPE; abx_Destory puts back the
 *   disposition from before, or keeps one the application set meanwhile.
 *
 * VERSIONS
 *   ABX_VERSION_* give the version of this header, abx_Version() that of the
 *   library loaded. Functions marked "Since 1.1" are in the symbol version
 *   AMBRIX_1.1; the others are AMBRIX_1.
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

#define ABX_VERSION_MAJOR 1
#define ABX_VERSION_MINOR 1
#define ABX_VERSION_PATCH 0
#define ABX_VERSION_STRING "1.1.0"

/* ---- Records ------------------------------------------------------------ */

/* A directory group. Released with abx_FreeGroup; arrays of them with
 * abx_FreeGroupArray. As an argument, both members must be non-NULL (either
 * may be ""). */
typedef struct _tagAbxGroup {
    char* id;   /* NULL when empty */
    char* name; /* display name; NULL when empty */
} _tagAbxGroup;

/* One identity of a user. Released with abx_FreeIdentity; arrays with
 * abx_FreeIdentityArray. */
typedef struct _tagAbxIdentity {
    char* id;   /* NULL when empty */
    char* name; /* NULL when empty */
} _tagAbxIdentity;

/* A single-sign-on token; the service's date is not carried (see
 * abx_CreateSSOTokenWithExpiry). Released with abx_FreeSSOToken. */
typedef struct _tagAbxSSOToken {
    char* tokenId; /* NULL when empty */
    char* userId;  /* NULL when empty */
} _tagAbxSSOToken;

/* One attribute of an answer: its name and its NULL-terminated values
 * (never NULL; an empty list holds only the terminator). Released with
 * abx_FreeMap; arrays with abx_FreeMapArray. */
typedef struct _tagAbxMap {
    char* key;     /* NULL when empty */
    char** values;
} _tagAbxMap;

/* An attribute the caller hands in: name must not be NULL; values is a
 * NULL-terminated array or NULL for no values. Built by the caller;
 * abx_FreeAttribute releases one whose parts all come from malloc. */
typedef struct _tagAbxAttribute {
    char* name;
    char** values;
} _tagAbxAttribute;

/* A calendar day (UTC) as the service gives it; all zero when it gave none.
 * A plain value filled in by the library; nothing to release. Since 1.1. */
typedef struct _tagAbxDate {
    int year;
    int month; /* 1 to 12 */
    int day;   /* 1 to 31 */
} _tagAbxDate;

/* ---- Error channel (since 1.1) ------------------------------------------- */

/* How the calling thread's latest operation ended. The values are fixed. */
typedef enum abx_Error {
    ABX_OK = 0,               /* the service answered */
    ABX_NOT_FOUND = 1,        /* the service answered empty, NULL or false */
    ABX_INVALID_ARGUMENT = 2, /* an argument was NULL, "" or an incomplete
                                 record, or the arguments together are
                                 larger than Ice.MessageSizeMax allows;
                                 nothing was started or sent */
    ABX_NOT_CONFIGURED = 3,   /* no readable configuration, no
                                 IdentityManager.Proxy, an unusable proxy or
                                 abx.CodePage, or no IdentityManager there;
                                 also the calls exit() refuses */
    ABX_UNREACHABLE = 4,      /* the service could not be reached (also no
                                 connection within the connect timeout, or
                                 no file descriptor left in the process),
                                 or the connection was lost */
    ABX_REFUSED = 5,          /* the service refused the library's account
                                 (abx.UserName, abx.Password) or its client
                                 identifier */
    ABX_TIMEOUT = 6,          /* the service did not answer in time
                                 (Ice.Default.InvocationTimeout) */
    ABX_CONVERSION = 7,       /* a text had no form in the other code set:
                                 a read passed it on unconverted (answered,
                                 or failed by the service for it); a write
                                 refused it unsent */
    ABX_MARKED = 8,           /* the service marked an entry of the answer
                                 as faulty; the answer was refused */
    ABX_SERVICE_ERROR = 9,    /* the service raised an error for the call */
    ABX_INTERNAL = 10         /* the library failed: out of memory, or an
                                 error of the middleware not listed above */
} abx_Error;

/*
 * abx_LastError: the code the calling thread's latest operation left.
 * Returns:  ABX_OK before the thread's first operation.
 * Errors:   sets none.
 * Threads:  safe; each thread has its own code.
 * Since 1.1.
 */
ABX_API abx_Error abx_LastError(void);

/*
 * abx_LastErrorMessage: an English sentence for the calling thread's latest
 * code, with the middleware's exception type or the configuration property
 * at fault in parentheses where there is one. Never holds a password, a
 * token or an argument.
 * Returns:  a text owned by the thread (do not release it), valid until the
 *           thread's next operation; never NULL. ASCII only, so it reads the
 *           same in every code set.
 * Errors:   sets none.
 * Threads:  safe; each thread has its own message.
 * Since 1.1.
 */
ABX_API const char* abx_LastErrorMessage(void);

/*
 * abx_ErrorText: the fixed English sentence for an error code.
 * Returns:  a static text (do not release it); never NULL; "unknown error
 *           code" for a value outside abx_Error.
 * Errors:   sets none.
 * Threads:  safe.
 * Since 1.1.
 */
ABX_API const char* abx_ErrorText(abx_Error code);

/*
 * abx_Version: the version of the library loaded, as "MAJOR.MINOR.PATCH".
 * Returns:  a static text (do not release it); never NULL.
 * Errors:   sets none.
 * Threads:  safe.
 * Since 1.1.
 */
ABX_API const char* abx_Version(void);

/*
 * abx_CodePage: the code set of the callers' texts: "GB2312", "GB18030" or
 * "UTF-8", as abx.CodePage chose it at the latest successful abx_Init (which
 * the first operation runs); "GB2312" before that.
 * Returns:  a static text (do not release it); never NULL.
 * Errors:   sets none.
 * Threads:  safe.
 * Since 1.1.
 */
ABX_API const char* abx_CodePage(void);

/* The time of the latest error-log entry (0 until there is one). Written
 * under the log's lock; reading it while other threads fail is a race, so
 * threads should prefer abx_LastError. */
extern ABX_API time_t tval;

/* ---- Connection --------------------------------------------------------- */

/*
 * abx_Init: reads the configuration and creates the library's communicator.
 * Optional: the first operation calls it. A second call after a successful
 * one does nothing. The configuration's abx.CodePage (GB2312, GB18030 or
 * UTF-8; default GB2312) is taken here.
 * Returns:  nothing. A failure is reported (stderr and the error log).
 * Errors:   ABX_OK; ABX_NOT_CONFIGURED (no readable file, an unusable Ice
 *           setting or abx.CodePage, a timeout, Ice.MessageSizeMax or
 *           abx.Connections that is no whole number);
 *           ABX_INTERNAL.
 * Threads:  not while other calls run.
 */
ABX_API void abx_Init(void);

/*
 * abx_Destory (spelled so): ends the library's identity at the service and
 * releases the connection. Without a prior abx_Init it does nothing. The
 * next operation connects and authenticates anew. Waits for the service at
 * most Ice.Override.CloseTimeout (3000 ms unless configured). In an exit
 * hook registered before the first operation it still ends the identity,
 * unless calls were running on other threads at the exit.
 * Returns:  nothing; failures inside it are not reported.
 * Errors:   ABX_OK.
 * Threads:  not while other calls run.
 */
ABX_API void abx_Destory(void);

/* ---- Release functions -------------------------------------------------- */
/* Each releases what it is given with all of its parts, accepts NULL (and
 * then does nothing), cannot fail, and leaves the error code as it is.
 * Threads: safe, for blocks no other thread uses. */

/* abx_FreeString: one text.
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeString(char* text);
/* abx_FreeStringArray: every text up to the terminating NULL, then the array.
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeStringArray(char** texts);
/* abx_FreeGroup: a group record and its texts.
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeGroup(_tagAbxGroup* group);
/* abx_FreeIdentity: an identity record and its texts.
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeIdentity(_tagAbxIdentity* identity);
/* abx_FreeSSOToken: a token record and its texts.
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeSSOToken(_tagAbxSSOToken* token);
/* abx_FreeMap: a map record, its key and its values.
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeMap(_tagAbxMap* map);
/* abx_FreeAttribute: an attribute record whose parts all come from malloc.
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeAttribute(_tagAbxAttribute* attribute);
/* abx_FreeGroupArray: each group up to the terminating NULL, then the array.
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeGroupArray(_tagAbxGroup** groups);
/* abx_FreeIdentityArray: each identity up to the terminating NULL, then the
 * array.
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeIdentityArray(_tagAbxIdentity** identities);
/* abx_FreeSSOTokenArray: each token up to the terminating NULL, then the
 * array (no operation returns one; for arrays the caller builds).
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeSSOTokenArray(_tagAbxSSOToken** tokens);
/* abx_FreeMapArray: each map record up to the terminating NULL, then the
 * array.
 * Returns: nothing. Errors: sets none. Threads: safe. */
ABX_API void abx_FreeMapArray(_tagAbxMap** maps);

/* ---- User queries ------------------------------------------------------- */
/* Every operation from here on rejects a NULL or "" text argument, a NULL
 * or empty list and an incomplete record at once (ABX_INVALID_ARGUMENT:
 * nothing is started, sent or written), and is safe from any number of
 * threads at once. */

/*
 * abx_GetUserNameByID: the user's display name.
 * Returns:  a new text, release with abx_FreeString; NULL when the service
 *           answered an empty name (an unknown user), for a rejected
 *           argument, or on failure (logged).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION,
 *           call errors.
 * Threads:  safe.
 */
ABX_API char* abx_GetUserNameByID(const char* userId);

/*
 * abx_IsUserExist: whether the user exists.
 * Returns:  1 when it does; 0 when not, for a rejected argument, or on
 *           failure (logged).
 * Errors:   ABX_OK, ABX_NOT_FOUND (no such user), ABX_INVALID_ARGUMENT,
 *           ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API int abx_IsUserExist(const char* userId);

/*
 * abx_GetUserAttribute: the values of one attribute of a user, in the
 * service's order; an empty value is kept as "".
 * Returns:  a new NULL-terminated array, release with abx_FreeStringArray;
 *           an empty array when the user has no such attribute; NULL for a
 *           rejected argument or on failure (reported).
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API char** abx_GetUserAttribute(const char* userId, const char* attrName);

/*
 * abx_GetEntryAttribute: the values of one attribute of any directory entry.
 * Returns:  a new NULL-terminated array, release with abx_FreeStringArray;
 *           NULL for a rejected argument or on failure (logged).
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API char** abx_GetEntryAttribute(const char* entry, const char* attrName);

/*
 * abx_GetUserAttributes: several attributes of a user at once: one record
 * per attribute the service answered, in byte order of the names (UTF-8).
 * attrNames is NULL-terminated and must hold at least one name (for all
 * attributes, see abx_GetUserAllAttributes).
 * Returns:  a new NULL-terminated array, release with abx_FreeMapArray; NULL
 *           for a rejected argument or on failure (logged).
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxMap** abx_GetUserAttributes(const char* userId, char** attrNames);

/*
 * abx_GetUserAllAttributes: every attribute of a user, as
 * abx_GetUserAttributes gives them (the same operation, asked for no names
 * in particular).
 * Returns:  a new NULL-terminated array, release with abx_FreeMapArray; NULL
 *           for a rejected argument or on failure (logged).
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 * Since 1.1.
 */
ABX_API _tagAbxMap** abx_GetUserAllAttributes(const char* userId);

/*
 * abx_GetUserIdentities: the user's identities, in the service's order.
 * Returns:  a new NULL-terminated array, release with abx_FreeIdentityArray;
 *           NULL for a rejected argument or on failure (logged).
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxIdentity** abx_GetUserIdentities(const char* userId);

/*
 * abx_GetUserFirstIdentity: the user's first identity.
 * Returns:  a new record, release with abx_FreeIdentity; NULL when the user
 *           has none, for a rejected argument, or on failure (logged).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION,
 *           call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxIdentity* abx_GetUserFirstIdentity(const char* userId);

/* ---- Authentication and single sign-on ---------------------------------- */

/*
 * abx_CheckPassword: whether the service accepts the user's password.
 * Returns:  1 when it does; 0 for a wrong password, for a rejected argument,
 *           or on failure (logged; the code tells it from a wrong password).
 * Errors:   ABX_OK, ABX_NOT_FOUND (wrong password), ABX_INVALID_ARGUMENT,
 *           ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API int abx_CheckPassword(const char* userId, const char* password);

/*
 * abx_CreateSSOToken: a new token for a correct password.
 * Returns:  a new record, release with abx_FreeSSOToken; NULL when the
 *           service issues none (a wrong password), for a rejected argument,
 *           or on failure (logged).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION,
 *           call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxSSOToken* abx_CreateSSOToken(const char* userId, const char* password);

/*
 * abx_CreateSSOTokenWithExpiry: abx_CreateSSOToken, also giving the token's
 * expiry day. expiry may be NULL; otherwise it is always filled, all zero
 * when there is no token or the service gave no date.
 * Returns:  as abx_CreateSSOToken (release with abx_FreeSSOToken).
 * Errors:   as abx_CreateSSOToken.
 * Threads:  safe.
 * Since 1.1.
 */
ABX_API _tagAbxSSOToken* abx_CreateSSOTokenWithExpiry(const char* userId, const char* password,
                                                      _tagAbxDate* expiry);

/*
 * abx_ValidateToken: the service's record of a token, while it is valid.
 * Returns:  a new record, release with abx_FreeSSOToken; NULL for an
 *           invalid, ended or expired token, for a rejected argument, or on
 *           failure (reported).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION,
 *           call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxSSOToken* abx_ValidateToken(const char* token);

/*
 * abx_ValidateTokenWithExpiry: abx_ValidateToken, also giving the token's
 * expiry day. expiry may be NULL; otherwise it is always filled, all zero
 * when there is no token or the service gave no date.
 * Returns:  as abx_ValidateToken (release with abx_FreeSSOToken).
 * Errors:   as abx_ValidateToken.
 * Threads:  safe.
 * Since 1.1.
 */
ABX_API _tagAbxSSOToken* abx_ValidateTokenWithExpiry(const char* token, _tagAbxDate* expiry);

/*
 * abx_DestroySSOToken: ends a token (an unknown token is ignored).
 * Returns:  1 once the service has answered; 0 for a rejected argument or
 *           on failure (logged).
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API int abx_DestroySSOToken(const char* token);

/*
 * abx_GetCurrentUser: the user a token stands for.
 * Returns:  a new text, release with abx_FreeString; NULL when the service
 *           knows none, for a rejected argument, or on failure (reported).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION,
 *           call errors.
 * Threads:  safe.
 */
ABX_API char* abx_GetCurrentUser(const char* token);

/*
 * abx_GetLoginURL: the service's login address.
 * Returns:  a new text, release with abx_FreeString; NULL when the address
 *           is empty, or on failure (reported).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API char* abx_GetLoginURL(void);

/*
 * abx_GetLogoutURL: the service's logout address.
 * Returns:  a new text, release with abx_FreeString; NULL when the address
 *           is empty, or on failure (reported).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API char* abx_GetLogoutURL(void);

/* ---- Group and organisation queries ------------------------------------- */
/* Group arrays are NULL-terminated, in the service's order. The "fault
 * marker" is the fixed text the service puts into a group name or a user
 * text of an entry it could not read (tested in the answer as the service
 * sent it, so a marked text that does not convert is found too): the functions
 * that test for it refuse the whole answer (NULL, ABX_MARKED, nothing
 * logged); the New variants pass it through. Every failure is logged. */

/*
 * abx_GetGroups: every group of the directory.
 * Returns:  a new array, release with abx_FreeGroupArray; NULL on failure.
 * Errors:   ABX_OK, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxGroup** abx_GetGroups(void);

/*
 * abx_GetRootGroup: the root of the group tree.
 * Returns:  a new record, release with abx_FreeGroup; its members are NULL
 *           when the directory has no root; NULL on failure.
 * Errors:   ABX_OK, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxGroup* abx_GetRootGroup(void);

/*
 * abx_GetSubGroups: the direct subgroups of a group.
 * Returns:  a new array, release with abx_FreeGroupArray; NULL for a
 *           rejected argument or on failure.
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxGroup** abx_GetSubGroups(const char* groupId);

/*
 * abx_GetGroupByName: the groups whose display name is groupName.
 * Returns:  a new array, release with abx_FreeGroupArray; NULL for a
 *           rejected argument or on failure.
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxGroup** abx_GetGroupByName(const char* groupName);

/*
 * abx_GetGroupByID: one group by its identifier.
 * Returns:  a new record, release with abx_FreeGroup; its members are NULL
 *           for an unknown group; NULL for a rejected argument or on
 *           failure.
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxGroup* abx_GetGroupByID(const char* groupId);

/*
 * abx_GetUserGroup: the groups a user is a direct member of, unless one
 * carries the fault marker.
 * Returns:  a new array, release with abx_FreeGroupArray; NULL when a name
 *           carries the marker, for a rejected argument, or on failure.
 * Errors:   ABX_OK, ABX_MARKED, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API _tagAbxGroup** abx_GetUserGroup(const char* userId);

/*
 * abx_GetUserGroupNew: the groups of a user, fault markers included.
 * Returns:  a new array, release with abx_FreeGroupArray; NULL for a
 *           rejected argument or on failure.
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxGroup** abx_GetUserGroupNew(const char* userId);

/*
 * abx_GetUserByGroup: the user identifiers of a group's direct members,
 * unless one carries the fault marker.
 * Returns:  a new array, release with abx_FreeStringArray; NULL when a text
 *           carries the marker, for a rejected argument, or on failure.
 * Errors:   ABX_OK, ABX_MARKED, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API char** abx_GetUserByGroup(const char* groupId);

/*
 * abx_GetUserByGroupNew: the user identifiers of a group, fault markers
 * included.
 * Returns:  a new array, release with abx_FreeStringArray; NULL for a
 *           rejected argument or on failure.
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API char** abx_GetUserByGroupNew(const char* groupId);

/*
 * abx_GetUserNameByGroup: despite its name, the same list as
 * abx_GetUserByGroupNew (user identifiers); for display names see
 * abx_GetGroupMemberNames.
 * Returns:  a new array, release with abx_FreeStringArray; NULL for a
 *           rejected argument or on failure.
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API char** abx_GetUserNameByGroup(const char* groupId);

/*
 * abx_GetGroupMemberNames: the display names of a group's direct members,
 * fault markers included.
 * Returns:  a new array, release with abx_FreeStringArray; NULL for a
 *           rejected argument or on failure.
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 * Since 1.1.
 */
ABX_API char** abx_GetGroupMemberNames(const char* groupId);

/*
 * abx_GetOrgFirstLevelGroups: the children of an organisation's own group.
 * Returns:  a new array, release with abx_FreeGroupArray; NULL for a
 *           rejected argument or on failure.
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxGroup** abx_GetOrgFirstLevelGroups(const char* orgId);

/*
 * abx_GetOrgAllGroups: every group below an organisation's own group,
 * unless one carries the fault marker.
 * Returns:  a new array, release with abx_FreeGroupArray; NULL when a name
 *           carries the marker, for a rejected argument, or on failure.
 * Errors:   ABX_OK, ABX_MARKED, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API _tagAbxGroup** abx_GetOrgAllGroups(const char* orgId);

/*
 * abx_GetOrgAllGroupsNew: every group of an organisation, fault markers
 * included.
 * Returns:  a new array, release with abx_FreeGroupArray; NULL for a
 *           rejected argument or on failure.
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API _tagAbxGroup** abx_GetOrgAllGroupsNew(const char* orgId);

/*
 * abx_GetOrgAttribute: the values of an organisation's attribute.
 * Returns:  a new array, release with abx_FreeStringArray; NULL for a
 *           rejected argument or on failure.
 * Errors:   ABX_OK, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call errors.
 * Threads:  safe.
 */
ABX_API char** abx_GetOrgAttribute(const char* orgId, const char* attrName);

/* ---- Directory updates -------------------------------------------------- */
/* Each returns 1 when the service answers true; 0 when it answers false
 * (ABX_NOT_FOUND), for a rejected argument, and on failure (logged).
 * Nothing passed in is kept or released; there is nothing to release. A
 * group record needs non-NULL id and name (either may be ""); an attribute
 * record a non-NULL name; a user list at least one entry. A write that
 * failed with a connection error may or may not have been carried out. */

/*
 * abx_UpdateUserAttribute: replaces value1 of the user's attribute by value2
 * (all four texts required).
 * Returns:  1 when done; 0 otherwise (see above).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API int abx_UpdateUserAttribute(const char* userId, const char* attrName,
                                    const char* value1, const char* value2);

/*
 * abx_AddUserAttribute: adds the attribute's values to the user.
 * Returns:  1 when done; 0 otherwise (see above).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API int abx_AddUserAttribute(const char* userId, const _tagAbxAttribute* attr);

/*
 * abx_DeleteUserAttribute: removes the attribute's values from the user (the
 * whole attribute when it has none).
 * Returns:  1 when something was removed; 0 otherwise (see above).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API int abx_DeleteUserAttribute(const char* userId, const _tagAbxAttribute* attr);

/*
 * abx_IsUserInGroup: whether the user is a direct member of the group
 * (changes nothing).
 * Returns:  1 when a member; 0 otherwise (see above).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API int abx_IsUserInGroup(const char* userId, const _tagAbxGroup* group);

/*
 * abx_AddUserToGroup: makes the user a member of the group.
 * Returns:  1 when done; 0 otherwise (see above).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API int abx_AddUserToGroup(const char* userId, const _tagAbxGroup* group);

/*
 * abx_DeleteUserFromGroup: ends the user's membership of the group.
 * Returns:  1 when done; 0 otherwise (see above).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API int abx_DeleteUserFromGroup(const char* userId, const _tagAbxGroup* group);

/*
 * abx_AddUsersToGroup: makes every listed user a member of the group
 * (userList NULL-terminated, at least one entry).
 * Returns:  1 when done; 0 otherwise (see above).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API int abx_AddUsersToGroup(char** userList, const _tagAbxGroup* group);

/*
 * abx_DeleteUsersFromGroup: ends every listed user's membership of the
 * group (userList NULL-terminated, at least one entry).
 * Returns:  1 when done; 0 otherwise (see above).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API int abx_DeleteUsersFromGroup(char** userList, const _tagAbxGroup* group);

/*
 * abx_AddGroupToContainer: places the group under the container group.
 * Returns:  1 when done; 0 otherwise (see above).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API int abx_AddGroupToContainer(const _tagAbxGroup* group, const char* container);

/*
 * abx_DeleteGroupFromContainer: takes the group out of its container (it
 * moves directly under the root group).
 * Returns:  1 when done; 0 otherwise (see above).
 * Errors:   ABX_OK, ABX_NOT_FOUND, ABX_INVALID_ARGUMENT, ABX_CONVERSION, call
 *           errors.
 * Threads:  safe.
 */
ABX_API int abx_DeleteGroupFromContainer(const _tagAbxGroup* group);

#ifdef __cplusplus
}
#endif

#endif /* AMBRIX_IM_H */
