#pragma once
// `XPCSession`: the session programs use as clients of a named service. It
// opens (and activates) a connection to the service when made, sends
// dictionaries one way or with a reply handler, and is cancelled with a reason
// (or when it is destroyed).

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/XPC/Object.h"
#include "Platform/XPC/XPCDictionary.h"

namespace XPC {

class Connection;

/// A connection error, as a session reports it.
class XPCRichError : public std::exception {
public:
    explicit XPCRichError(ErrorKind kind) : kind_(kind) {}
    ErrorKind kind() const { return kind_; }
    const char* what() const noexcept override;
    friend bool operator==(const XPCRichError& a, const XPCRichError& b) { return a.kind_ == b.kind_; }

private:
    ErrorKind kind_;
};

class XPCSession {
public:
    using ReplyHandler = std::function<void(std::variant<XPCDictionary, XPCRichError> reply)>;

    /// Runs once, on the session's queue, when the session has ended: after
    /// `cancel` or when the service ended it.
    using CancellationHandler = std::function<void()>;

    /// Opens a session to the service `machService`. Throws `XPCRichError`
    /// (connection invalid) when the service cannot be reached.
    explicit XPCSession(std::string_view machService, CancellationHandler cancellationHandler = {});
    XPCSession(const XPCSession&) = delete;
    XPCSession& operator=(const XPCSession&) = delete;
    /// Cancels the session.
    ~XPCSession();

    /// Sends `message` one way. Throws `XPCRichError` when the session has
    /// been cancelled or its connection has ended.
    void send(const XPCDictionary& message) const;

    /// Sends `message`; `replyHandler` runs once, on the session's queue, with
    /// the reply or the connection error. Throws `XPCRichError` when the
    /// session has been cancelled or its connection has ended.
    void send(const XPCDictionary& message, ReplyHandler replyHandler) const;

    /// Ends the session; `reason` says why, for diagnostics. Outstanding reply
    /// handlers get the invalid error.
    void cancel(std::string_view reason);

private:
    void checkOpen() const;
    std::shared_ptr<Connection> connection_;
};

}  // namespace XPC
