// SPDX-License-Identifier: MIT
// A host program of the library, for host_test.cpp. It loads the library
// with dlopen, as a host loads a plugin, so that an exit hook can be
// registered before the library is there.
//
//   ambrix_host_program LIBRARY MODE
//
// Modes that end with exit() while the library is in use:
//   none             no call before exit
//   call             one call, then exit
//   calls            one call, then four threads call in a loop; exit 200 ms later
//   blocked          one call, then a thread calls abx_IsUserExist (which the
//                    test's service holds); exit 300 ms later
//   setting-up       a thread makes the first call (the test's service never
//                    answers the connection); exit 300 ms later
//   late-hook        one call; an exit hook registered before it calls
//                    abx_GetUserNameByID, prints "late hook: ..." as below,
//                    and calls abx_Destory
// and one that shows what teardowns leave of SIGPIPE's disposition:
//   sigpipe          prints "sigpipe: A B C D": before the first call, once
//                    set up, after abx_Destory, and after a call, the
//                    program's own handler and abx_Destory (each "default",
//                    "ignored" or "own")
//
// Every mode writes "written before exit" on stdout, left for exit() to
// flush, and exits with status 0. Every mode but late-hook registers, before
// loading the library, an exit hook that calls abx_GetUserNameByID and
// prints "hook: NULL <code> <message>" or "hook: answered".
#include "ambrix_im.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>

namespace {

struct Library {
    decltype(&abx_GetUserNameByID) getUserNameByID;
    decltype(&abx_IsUserExist) isUserExist;
    decltype(&abx_FreeString) freeString;
    decltype(&abx_LastError) lastError;
    decltype(&abx_LastErrorMessage) lastErrorMessage;
    decltype(&abx_Destory) destory;
} abx;

template <class F>
void bind(void* library, F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(library, name));
    if (!function) {
        std::fprintf(stderr, "no %s\n", name);
        std::_Exit(3);
    }
}

void lookUp() { abx.freeString(abx.getUserNameByID("u1")); }

void callAndReport(const char* who) {
    char* name = abx.getUserNameByID("u1");
    if (name) std::printf("%s: answered\n", who);
    else std::printf("%s: NULL %d %s\n", who, static_cast<int>(abx.lastError()), abx.lastErrorMessage());
    abx.freeString(name);
}

void callInHook() {
    if (abx.getUserNameByID) callAndReport("hook");  // else the library did not load
}

void callAndDestroyInLateHook() {
    callAndReport("late hook");
    abx.destory();
}

void ownPipeHandler(int) {}

const char* pipeDisposition() {
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler == SIG_DFL ? "default" : now.sa_handler == SIG_IGN ? "ignored" : "own";
}

void showPipeDispositions() {
    std::signal(SIGPIPE, SIG_DFL);  // whatever the test's process left
    const char* seen[4];
    seen[0] = pipeDisposition();
    lookUp();
    seen[1] = pipeDisposition();
    abx.destory();
    seen[2] = pipeDisposition();
    lookUp();
    struct sigaction own {};
    own.sa_handler = ownPipeHandler;
    sigaction(SIGPIPE, &own, nullptr);
    abx.destory();
    seen[3] = pipeDisposition();
    std::printf("sigpipe: %s %s %s %s\n", seen[0], seen[1], seen[2], seen[3]);
}

void exitLater(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    std::printf("written before exit\n");
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBRARY MODE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    if (mode != "late-hook") std::atexit(callInHook);
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    bind(library, abx.getUserNameByID, "abx_GetUserNameByID");
    bind(library, abx.isUserExist, "abx_IsUserExist");
    bind(library, abx.freeString, "abx_FreeString");
    bind(library, abx.lastError, "abx_LastError");
    bind(library, abx.lastErrorMessage, "abx_LastErrorMessage");
    bind(library, abx.destory, "abx_Destory");

    if (mode == "late-hook") std::atexit(callAndDestroyInLateHook);
    if (mode == "sigpipe") {
        showPipeDispositions();
        exitLater(0);
    }
    if (mode == "setting-up") {
        std::thread(lookUp).detach();
        exitLater(300);
    }
    if (mode != "none") lookUp();
    if (mode == "calls") {
        for (int i = 0; i < 4; ++i) std::thread([] {
                for (;;) lookUp();
            }).detach();
        exitLater(200);
    }
    if (mode == "blocked") {
        std::thread([] { abx.isUserExist("u1"); }).detach();
        exitLater(300);
    }
    exitLater(0);
}
