// SPDX-License-Identifier: MIT
// ambrix password ..., token ..., login-url, logout-url: passwords, single
// sign-on tokens and the service's addresses.
#include "cli.h"

namespace tool {

const std::vector<Command>& authCommands() {
    static const std::vector<Command> commands = {
        {"password", "check", "USER", 1, 1, PASSWORD, "whether the service accepts the user's password",
         [](Call& c) { return c.flag(abx_CheckPassword(c.arg(0), c.password.c_str())); }},
        {"token", "create", "USER", 1, 1, PASSWORD, "a new token for the user (asks for the password), and its expiry",
         [](Call& c) {
             _tagAbxDate expiry;
             _tagAbxSSOToken* token = abx_CreateSSOTokenWithExpiry(c.arg(0), c.password.c_str(), &expiry);
             // The printer reads expiry only once it knows that token is not NULL. True also
             // prints tokenId, which validate leaves out.
             return c.token(token, expiry, true);
         }},
        {"token", "validate", "TOKEN", 1, 1, TOKEN, "whether a token is valid: its user and expiry",
         [](Call& c) {
             _tagAbxDate expiry;
             _tagAbxSSOToken* token = abx_ValidateTokenWithExpiry(c.arg(0), &expiry);
             return c.token(token, expiry, false);
         }},
        {"token", "user", "TOKEN", 1, 1, TOKEN, "the user a token stands for",
         [](Call& c) { return c.text(abx_GetCurrentUser(c.arg(0))); }},
        {"token", "destroy", "TOKEN", 1, 1, TOKEN, "end a token",
         [](Call& c) { return c.flag(abx_DestroySSOToken(c.arg(0))); }},
        {"login-url", "", "", 0, 0, 0, "the service's login address",
         [](Call& c) { return c.text(abx_GetLoginURL()); }},
        {"logout-url", "", "", 0, 0, 0, "the service's logout address",
         [](Call& c) { return c.text(abx_GetLogoutURL()); }},
    };
    return commands;
}

}  // namespace tool
