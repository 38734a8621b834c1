#pragma once
// A small stand-in for the desktop application main loop: it tells the
// delegate that launching has finished, then runs until the application is
// asked to quit (SIGTERM), and returns 0.

namespace AppKit {

struct Notification {
    const char *name;
};

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(const Notification &notification) = 0;
};

/// Runs the application with `delegate` until SIGTERM. SIGTERM is blocked
/// before launching finishes, so a request to quit that arrives early is kept
/// and honoured once the loop runs.
int applicationMain(int argc, char **argv, ApplicationDelegate &delegate);

}  // namespace AppKit
