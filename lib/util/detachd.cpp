// Sending the calling program into the background at start-up.
#include "util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" {

pid_t utilFork(void) {
    std::signal(SIGTTOU, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTSTP, SIG_IGN);
    // Buffered output goes out now to where it was meant to go: after the
    // redirection it would be lost, and after the fork both processes
    // would hold it and write it twice.
    std::fflush(nullptr);
    const int nullDevice = open("/dev/null", O_RDWR);
    if (nullDevice >= 0) {
        dup2(nullDevice, STDIN_FILENO);
        dup2(nullDevice, STDOUT_FILENO);
        dup2(nullDevice, STDERR_FILENO);
        if (nullDevice > STDERR_FILENO) {
            close(nullDevice);
        }
    }
    return fork();
}

BOOL utilBackGround(void) {
    const pid_t child = utilFork();
    if (child < 0) {
        return FALSE;
    }
    if (child > 0) {
        std::exit(0);
    }
    return TRUE;
}

pid_t util_detachd(int ignsigcld, int closefd) {
    (void)ignsigcld;
    (void)closefd;
    return utilBackGround() ? getpid() : -1;
}

} // extern "C"
