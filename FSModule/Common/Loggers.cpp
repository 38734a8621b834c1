#include "FSModule/Common/Loggers.h"

// Function-local statics: built once on first use, thread-safe, and never
// destroyed, so that threads still logging at exit find them intact.
#define VORNEX_LOGGER(function, category)                                            \
    const Logging::Logger& Logger::function() {                                      \
        static const auto* const logger = new Logging::Logger(subsystem, category); \
        return *logger;                                                              \
    }

VORNEX_LOGGER(fsModule, "fsmodule")
VORNEX_LOGGER(channel, "channel")
VORNEX_LOGGER(xpc, "xpc")
VORNEX_LOGGER(foundation, "foundation")
VORNEX_LOGGER(broker, "broker")
VORNEX_LOGGER(daemon, "daemon")
VORNEX_LOGGER(installer, "installer")

#undef VORNEX_LOGGER
