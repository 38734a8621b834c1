// dulcrow.Test: the empty application shell.

#include "testapp/AppDelegate.h"
#include "testapp/ApplicationMain.h"

int main(int argc, char **argv) {
    AppDelegate delegate;
    return AppKit::applicationMain(argc, argv, delegate);
}
