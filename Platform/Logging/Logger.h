#pragma once
// Unified logging: loggers by subsystem and category, five levels, formats
// checked at compile time (see Format.h), the platform's default privacy,
// and one process-wide sink that receives every line.
//
// Threading: every operation may be called from any thread at any time.
// A line is formatted on the calling thread and handed to the sink there;
// sinks must accept concurrent calls.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Platform/Logging/Format.h"

namespace Logging {

enum class Level { debug, info, notice /* the platform's "default" */, error, fault };

/// "Debug", "Info", "Default", "Error" or "Fault".
std::string_view name(Level level);

struct Record {
    Level level;
    std::string subsystem;
    std::string category;
    std::string message;  // formatted, with the privacy applied

    friend bool operator==(const Record&, const Record&) = default;
};

/// Where log lines go.
class Sink {
public:
    virtual ~Sink() = default;
    /// Called on the logging thread, possibly on several threads at once.
    virtual void write(const Record& record) = 0;
};

/// The default sink: one line per record on standard error,
/// "<time> <Level> [subsystem:category] message", written with one call so
/// that lines from different threads do not mix.
std::shared_ptr<Sink> standardErrorSink();

/// Installs `sink` for the whole process (nullptr puts the standard error
/// sink back) and returns the one it replaces. A line being written while
/// the sink changes goes to either of them.
std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink);

/// Shows text and object arguments as they are instead of "<private>".
/// Off by default; only code turns it on (no environment variable does).
void setPrivateDataEnabled(bool enabled);
bool privateDataEnabled();

/// A logger of one subsystem and category. Cheap to copy; const operations.
class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <class... Args>
    using Format = detail::FormatString<std::type_identity_t<Args>...>;

    template <class... Args>
    void log(Level level, Format<Args...> format, const Args&... args) const {
        write(level, detail::format(format.text(), args...));
    }
    template <class... Args>
    void debug(Format<Args...> format, const Args&... args) const {
        write(Level::debug, detail::format(format.text(), args...));
    }
    template <class... Args>
    void info(Format<Args...> format, const Args&... args) const {
        write(Level::info, detail::format(format.text(), args...));
    }
    /// The platform's "default" level.
    template <class... Args>
    void notice(Format<Args...> format, const Args&... args) const {
        write(Level::notice, detail::format(format.text(), args...));
    }
    template <class... Args>
    void error(Format<Args...> format, const Args&... args) const {
        write(Level::error, detail::format(format.text(), args...));
    }
    template <class... Args>
    void fault(Format<Args...> format, const Args&... args) const {
        write(Level::fault, detail::format(format.text(), args...));
    }

private:
    void write(Level level, std::string message) const;

    std::string subsystem_;
    std::string category_;
};

}  // namespace Logging
