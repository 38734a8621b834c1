#pragma once
// The system's loggers: one per category, all of the subsystem
// "com.orvane.vornex". Each is made once, on first use (safe when several
// threads use it first at the same time), and is read-only afterwards.
//
//   Logger::fsModule()    "fsmodule"    the file-system module
//   Logger::channel()     "channel"     the FUSE channel
//   Logger::xpc()         "xpc"         the route server and client
//   Logger::foundation()  "foundation"  the operation server
//   Logger::broker()      "broker"      the broker service
//   Logger::daemon()      "daemon"      the device daemon
//   Logger::installer()   "installer"   the installer service
//
// `Logger` lives in the global namespace so that every program names it the
// same way; code that needs the platform class writes `Logging::Logger`
// (a `using namespace Logging;` would make the plain name ambiguous).

#include "Platform/Logging/Logger.h"

struct Logger {
    static constexpr const char* subsystem = "com.orvane.vornex";

    static const Logging::Logger& fsModule();
    static const Logging::Logger& channel();
    static const Logging::Logger& xpc();
    static const Logging::Logger& foundation();
    static const Logging::Logger& broker();
    static const Logging::Logger& daemon();
    static const Logging::Logger& installer();
};
