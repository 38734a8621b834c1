#pragma once
// The test application's delegate: it does nothing.

#include "testapp/ApplicationMain.h"

class AppDelegate : public AppKit::ApplicationDelegate {
public:
    void applicationDidFinishLaunching(const AppKit::Notification &notification) override;
};
