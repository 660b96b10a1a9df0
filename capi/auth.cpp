// Authentication and single sign-on: passwords, tokens, login and logout
// addresses.
#include "frame.h"

using namespace ambrix;
using namespace ambrix::frame;

namespace {

_tagAbxSSOToken* tokenRecord(const contract::SSOTokenPtr& token) {
    return token ? SSOToken_to_CSSOToken(token) : nullptr;
}

}  // namespace

extern "C" {

int abx_CheckPassword(const char* userId, const char* password) {
    if (!isText(userId) || !isText(password)) return 0;
    return run(op::checkPassword, SILENT, 0, [&](auto& im, auto& cid) {
        return toInt(im->checkPassword(cid, toWire(userId), toWire(password)));
    });
}

_tagAbxSSOToken* abx_CreateSSOToken(const char* userId, const char* password) {
    if (!isText(userId) || !isText(password)) return nullptr;
    return run(op::createStoken, ABX_LOGGED("CreateSSOToken"), (_tagAbxSSOToken*)nullptr, [&](auto& im, auto& cid) {
        const std::string user = toWire(userId);
        return tokenRecord(im->createStoken(cid, user, toWire(password)));
    });
}

_tagAbxSSOToken* abx_ValidateToken(const char* token) {
    if (!isText(token)) return nullptr;
    return run(op::validateToken, reported(messages::VALIDATE_TOKEN_FAILED), (_tagAbxSSOToken*)nullptr,
               [&](auto& im, auto& cid) { return tokenRecord(im->validateToken(cid, toWire(token))); });
}

int abx_DestroySSOToken(const char* token) {
    if (!isText(token)) return 0;
    return run(op::destroyToken, ABX_LOGGED("DestroySSOToken"), 0, [&](auto& im, auto& cid) {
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
