/*
 * Ignores the launch notification, so the test application starts with no work.
 */
#include "testapp/AppDelegate.h"

void AppDelegate::applicationDidFinishLaunching(const AppKit::Notification &notification) { (void)notification; }
