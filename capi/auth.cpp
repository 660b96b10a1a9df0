// SPDX-License-Identifier: MIT
// Authentication and single sign-on: passwords, tokens, login and logout
// addresses.
#include "frame.h"

using namespace ambrix;
using namespace ambrix::frame;

namespace {

// A null handle becomes a null record here, so the converter is called only with a token that
// exists.
_tagAbxSSOToken* tokenRecord(const contract::SSOTokenPtr& token) {
    return token ? SSOToken_to_CSSOToken(token) : nullptr;
}

// The token record, and its expiry into *expiry where the caller asks for it
// (all zero when the service gave no token or no date).
_tagAbxSSOToken* tokenRecord(const contract::SSOTokenPtr& token, _tagAbxDate* expiry) {
    // The date is zeroed before the token is looked at, so a record without a date comes back with
    // 0, 0, 0 and not with what the caller's variable held before.
    if (expiry) {
        *expiry = _tagAbxDate{0, 0, 0};
        // Token and date can each be null, and the order of the tests keeps a null token from
        // being dereferenced.
        if (token && token->date) *expiry = {token->date->year, token->date->month, token->date->day};
    }
    return tokenRecord(token);
}

// Shared by both create functions: the plain one passes a null expiry, and each hands in a policy
// carrying its own name.
_tagAbxSSOToken* createToken(const char* userId, const char* password, _tagAbxDate* expiry, const Policy& policy) {
    // Zeroed before the argument checks because neither a rejected argument nor a call that throws
    // gets as far as tokenRecord, which fills the date in.
    if (expiry) *expiry = _tagAbxDate{0, 0, 0};
    if (!isText(userId) || !isText(password)) return nullptr;
    return run(op::createStoken, policy, (_tagAbxSSOToken*)nullptr, [&](auto& im, auto& cid) {
        // A statement of its own fixes the order: the user identifier is converted before the
        // password, which two conversions inside one argument list would not guarantee.
        const std::string user = toWire(userId);
        return tokenRecord(im->createStoken(cid, user, toWire(password)), expiry);
    });
}

_tagAbxSSOToken* validateToken(const char* token, _tagAbxDate* expiry) {
    if (expiry) *expiry = _tagAbxDate{0, 0, 0};
    if (!isText(token)) return nullptr;
    // The cast gives the fallback the record's pointer type, which a bare nullptr does not have.
    return run(op::validateToken, reported(messages::VALIDATE_TOKEN_FAILED), (_tagAbxSSOToken*)nullptr,
               [&](auto& im, auto& cid) { return tokenRecord(im->validateToken(cid, toWire(token)), expiry); });
}

}  // namespace

extern "C" {

int abx_CheckPassword(const char* userId, const char* password) {
    if (!isText(userId) || !isText(password)) return 0;
    // A failed call answers 0 as a wrong password does; the error code and
    // the log tell them apart.
    return run(op::checkPassword, ABX_LOGGED("CheckPassword"), 0, [&](auto& im, auto& cid) {
        return toInt(im->checkPassword(cid, toWire(userId), toWire(password)));
    });
}

_tagAbxSSOToken* abx_CreateSSOToken(const char* userId, const char* password) {
    return createToken(userId, password, nullptr, ABX_LOGGED("CreateSSOToken"));
}

_tagAbxSSOToken* abx_CreateSSOTokenWithExpiry(const char* userId, const char* password, _tagAbxDate* expiry) {
    return createToken(userId, password, expiry, ABX_LOGGED("CreateSSOTokenWithExpiry"));
}

_tagAbxSSOToken* abx_ValidateToken(const char* token) { return validateToken(token, nullptr); }

_tagAbxSSOToken* abx_ValidateTokenWithExpiry(const char* token, _tagAbxDate* expiry) {
    return validateToken(token, expiry);
}

int abx_DestroySSOToken(const char* token) {
    if (!isText(token)) return 0;
    return run(op::destroyToken, ABX_LOGGED("DestroySSOToken"), 0, [&](auto& im, auto& cid) {
        // The 1 below says only that this call returned without throwing; no answer from it is
        // examined.
        im->destroyToken(cid, toWire(token));
        return 1;
    });
}

char* abx_GetCurrentUser(const char* token) {
    if (!isText(token)) return nullptr;
    return run(op::getCurrentUser, reported(messages::GET_CURRENT_USER_FAILED), (char*)nullptr,
               [&](auto& im, auto& cid) { return String_to_CStr(im->getCurrentUser(cid, toWire(token))); });
}

char* abx_GetLoginURL(void) {
    return run(op::getLoginURL, reported(messages::GET_LOGIN_URL_FAILED), (char*)nullptr,
               [&](auto& im, auto&) { return String_to_CStr(im->getLoginURL()); });
}

char* abx_GetLogoutURL(void) {
    return run(op::getLogoutURL, reported(messages::GET_LOGOUT_URL_FAILED), (char*)nullptr,
               [&](auto& im, auto&) { return String_to_CStr(im->getLogoutURL()); });
}

}  // extern "C"
