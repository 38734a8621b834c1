/*
 * Blocks SIGTERM, notifies the delegate on the calling thread, then sleeps in sigwait until that
 * signal is taken.
 */
#include "testapp/ApplicationMain.h"

#include <signal.h>

namespace AppKit {

int applicationMain(int argc, char **argv, ApplicationDelegate &delegate) {
    (void)argc;
    (void)argv;
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    // Threads the delegate starts inherit this mask, so SIGTERM stays pending for the wait below.
    if (sigprocmask(SIG_BLOCK, &quit, nullptr) != 0) return 1;

    delegate.applicationDidFinishLaunching(Notification{"ApplicationDidFinishLaunching"});

    int received = 0;
    // A failed wait simply waits again.
    while (sigwait(&quit, &received) != 0 || received != SIGTERM) {
    }
    return 0;
}

}  // namespace AppKit
