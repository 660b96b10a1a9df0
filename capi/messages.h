// SPDX-License-Identifier: MIT
// Fixed texts the library writes, stored as their GB2312 bytes; they are
// written in the callers' code set (text.h, localized), so the error log is
// read with the same code set as the callers' texts. Each log message is a
// format with exactly one %s, which receives the ctime text of the entry.
#pragma once

namespace ambrix::messages {

// "******%s初始化ICE配置问题!"
inline constexpr const char INIT_FAILED[] =
    "******%s\xb3\xf5\xca\xbc\xbb\xaf\x49\x43\x45\xc5\xe4\xd6\xc3\xce\xca\xcc\xe2\x21";
// "********%s与server端通讯出错!"
inline constexpr const char SERVER_FAILED[] =
    "********%s\xd3\xeb\x73\x65\x72\x76\x65\x72\xb6\xcb\xcd\xa8\xd1\xb6\xb3\xf6\xb4\xed\x21";
// "********%s与server端通讯出错, 重试成功!": a call that failed on the
// connection or the client identifier, recovered and repeated with success.
inline constexpr const char CALL_RECOVERED[] =
    "********%s\xd3\xeb\x73\x65\x72\x76\x65\x72\xb6\xcb\xcd\xa8\xd1\xb6\xb3\xf6\xb4\xed\x2c\x20\xd6\xd8\xca\xd4\xb3"
    "\xc9\xb9\xa6\x21";
// "******%sGetUserAttribute取用户属性出错!"
inline constexpr const char GET_USER_ATTRIBUTE_FAILED[] =
    "******%sGetUserAttribute\xc8\xa1\xd3\xc3\xbb\xa7\xca\xf4\xd0\xd4\xb3\xf6\xb4\xed\x21";
// "********%sGetCurrentUser获取当前用户出错!"
inline constexpr const char GET_CURRENT_USER_FAILED[] =
    "********%sGetCurrentUser\xbb\xf1\xc8\xa1\xb5\xb1\xc7\xb0\xd3\xc3\xbb\xa7\xb3\xf6\xb4\xed\x21";
// "*********%s验证token合法性失败!" (nine asterisks)
inline constexpr const char VALIDATE_TOKEN_FAILED[] =
    "*********%s\xd1\xe9\xd6\xa4\x74\x6f\x6b\x65\x6e\xba\xcf\xb7\xa8\xd0\xd4\xca\xa7\xb0\xdc\x21";
// "********%s获取loginURL出错!"
inline constexpr const char GET_LOGIN_URL_FAILED[] =
    "********%s\xbb\xf1\xc8\xa1\x6c\x6f\x67\x69\x6e\x55\x52\x4c\xb3\xf6\xb4\xed\x21";
// "********%s获取logoutURL出错!"
inline constexpr const char GET_LOGOUT_URL_FAILED[] =
    "********%s\xbb\xf1\xc8\xa1\x6c\x6f\x67\x6f\x75\x74\x55\x52\x4c\xb3\xf6\xb4\xed\x21";

// "********%s<Name>调用出错!": the entry of every operation that has no message
// of its own; NAME is the function's name without its abx_ prefix.
#define ABX_CALL_FAILED(NAME) "********%s" NAME "\xb5\xf7\xd3\xc3\xb3\xf6\xb4\xed\x21"

// Fault markers the service puts into a faulty entry of a list answer, in
// the wire's UTF-8: the marker test reads the answer before it is converted.
// "该组异常" in a group's name
inline constexpr const char GROUP_MARKER_UTF8[] = "\xe8\xaf\xa5\xe7\xbb\x84\xe5\xbc\x82\xe5\xb8\xb8";
// "该用户异常" in a user text
inline constexpr const char USER_MARKER_UTF8[] =
    "\xe8\xaf\xa5\xe7\x94\xa8\xe6\x88\xb7\xe5\xbc\x82\xe5\xb8\xb8";

}  // namespace ambrix::messages
