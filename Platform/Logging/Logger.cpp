/*
 * Carries a log message from its checked format to the current sink. `substitute` merges the
 * rendered arguments into the format, and `Logger::write` wraps the text in a record and passes it
 * to whichever sink the process-wide slot holds. The slot is guarded by a mutex and starts with
 * the standard error sink, while the private data switch is a separate atomic flag read as
 * arguments are rendered.
 */
#include "Platform/Logging/Logger.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace Logging {

namespace {

// Relaxed access is enough, since no other data is published through this flag.
std::atomic<bool> gPrivateData{false};

class StandardErrorSink final : public Sink {
public:
    void write(const Record& record) override {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        char stamp[80];
        // `tm` counts years from 1900 and months from 0; the nanoseconds are cut down to
        // microseconds, so 1234567 prints as 001234.
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(now.tv_nsec / 1000));
        std::string line;
        line.reserve(record.message.size() + record.subsystem.size() + record.category.size() + 64);
        line.append(stamp).append(" ").append(name(record.level)).append(" [");
        line.append(record.subsystem).append(":").append(record.category).append("] ");
        line.append(record.message).append("\n");
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, data, left);
            if (written < 0) {
                // Interrupted before any byte was written, so the same bytes are tried again.
                if (errno == EINTR) {
                    continue;
                }
                return;  // nowhere to report it
            }
            // A write may take only part of the line; the loop goes on with the rest.
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
};

struct SinkSlot {
    std::mutex mutex;
    // Never null: `setSink` replaces null with the default, so `Logger::write` calls through it
    // without a check.
    std::shared_ptr<Sink> sink = standardErrorSink();
};

// Created on first use, so logging also works while other files' statics are still being
// initialised.
SinkSlot& slot() {
    // Leaked on purpose: threads may still log while statics are destroyed.
    static auto* const slot = new SinkSlot;
    return *slot;
}

}  // namespace

std::string_view name(Level level) {
    switch (level) {
        case Level::debug: return "Debug";
        case Level::info: return "Info";
        case Level::notice: return "Default";
        case Level::error: return "Error";
        case Level::fault: return "Fault";
    }
    return "Default";
}

std::shared_ptr<Sink> standardErrorSink() {
    // One instance for the whole process, likewise never destroyed; callers get copies of the
    // pointer to it.
    static auto* const sink = new std::shared_ptr<Sink>(std::make_shared<StandardErrorSink>());
    return *sink;
}

std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink) {
    if (!sink) {
        sink = standardErrorSink();
    }
    std::lock_guard lock(slot().mutex);
    // After the swap the parameter holds the former sink, which goes back to the caller so that it
    // can be reinstalled later.
    std::swap(slot().sink, sink);
    return sink;
}

void setPrivateDataEnabled(bool enabled) { gPrivateData.store(enabled, std::memory_order_relaxed); }

bool privateDataEnabled() { return gPrivateData.load(std::memory_order_relaxed); }

void Logger::write(Level level, std::string message) const {
    // The copy keeps the sink alive if another thread replaces it during the write. The lock is
    // released first, so a slow sink does not block other loggers and a sink that logs or calls
    // `setSink` does not deadlock; in return, a sink must cope with concurrent writes.
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(slot().mutex);
        sink = slot().sink;
    }
    sink->write(Record{level, subsystem_, category_, std::move(message)});
}

namespace detail {

bool privateDataShown() { return privateDataEnabled(); }

std::string describeType(const std::type_info& type) {
    int status = 0;
    // With a null buffer the result is allocated with malloc, hence the `free` below, which also
    // accepts the null of a failed call. In that case the raw type name is used.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string text = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return text;
}

std::string describeObject(const std::exception& error) {
    const std::string_view what = error.what();
    // The base class's own text says nothing about the error: name its type.
    if (what.empty() || what == std::exception().what()) {
        // `typeid` on a reference to a polymorphic class gives the dynamic type, so the derived
        // error is named, not `std::exception`.
        return describeType(typeid(error));
    }
    return std::string(what);
}

std::string describeObject(const std::exception_ptr& error) {
    if (!error) {
        return "(null)";
    }
    try {
        // An exception pointer cannot be inspected directly; throwing it again gives access to the
        // object.
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return describeObject(thrown);
    } catch (...) {
        // Reached for thrown objects not derived from `std::exception`; a thrown int is described
        // as "int". The query works only while the exception is being handled, so it must stay
        // inside the catch block.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? describeType(*type) : "(unknown error)";
    }
}

// Walks the format with the same `nextPiece` the compile-time check uses, so both agree on where
// directives lie. "%s: %d%%" with "disk4" and "50" gives "disk4: 50%". Inserted text is not
// scanned, so a "%" inside an argument stays as it is.
std::string substitute(std::string_view format, const std::string* arguments, std::size_t count) {
    std::string out;
    out.reserve(format.size());
    std::size_t next = 0;
    for (std::string_view rest = format; !rest.empty();) {
        const Piece piece = nextPiece(rest);
        switch (piece.kind) {
            case Piece::Kind::literal: out.append(rest.substr(0, piece.length)); break;
            case Piece::Kind::percent: out.push_back('%'); break;
            case Piece::Kind::conversion:
                if (next < count) {
                    out.append(arguments[next++]);
                }
                break;
            case Piece::Kind::invalid: out.push_back('%'); break;  // ruled out when compiled
        }
        rest.remove_prefix(piece.length);
    }
    return out;
}

}  // namespace detail

}  // namespace Logging
