#pragma once
// `XPCLegacyServer`: the server side of the operation protocol. A program
// registers asynchronous handlers under operation names, then hands its main
// thread to the server for good with `run()`.
//
// Requests are XPC dictionaries whose "Operation" entry names the handler;
// every other entry, and the reply, are the handler's business. Each peer
// connection serves one request: it is cancelled as soon as a request is
// rejected (no "Operation", or no handler for it; nothing is replied), or when
// the task of its first dispatched request has finished. Each dispatched
// request runs in a task of its own inside a transaction (`XPC::transaction*`)
// that closes when its handler has returned. Requests, from one connection or
// many, run concurrently on the task pool; handlers protect shared state
// themselves.
//
// Registration happens on the main thread, before `run()`: `run()` publishes
// a copy of the table for the whole process (ServiceHost.h: on the main
// thread, once per process) and later registrations have no effect.
// Everything is logged to `Logger::foundation()`.
//
// Handlers return nothing. An error escaping a handler ends it as a return
// would: the transaction closes and the connection is cancelled (a reply-form
// reply is then not sent).

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "FSModule/XPC/ServiceHost.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/Object.h"
#include "Platform/XPC/XPCDictionary.h"

namespace ZKXPC {

class XPCLegacyServer {
public:
    /// The raw handler shape: the request (always a dictionary when the server
    /// calls it); the handler may reply on its own on the request's remote
    /// connection.
    using Handler = std::function<Concurrency::Task<void>(XPC::Object request)>;
    /// The reply form: the request and a reply dictionary made for it
    /// beforehand, which the server sends once the handler has returned,
    /// whatever the handler put into it.
    using ReplyHandler = std::function<Concurrency::Task<void>(XPC::Object request, XPC::Object reply)>;
    /// The dictionary form: the request as an `XPCDictionary`; the handler
    /// replies through it (`XPCDictionary::reply`).
    using DictionaryHandler = std::function<Concurrency::Task<void>(XPC::XPCDictionary request)>;
    /// Operation name to handler.
    using Handlers = std::map<std::string, Handler, std::less<>>;
    /// What `run()` enters for good.
    using StartRoutine = ServiceHost::StartRoutine;

    /// A server whose `run()` runs the program as an XPC service
    /// (`XPC::main`), setting up and resuming each peer connection.
    static std::shared_ptr<XPCLegacyServer> xpcService();
    /// A server whose `run()` listens on the Mach service `machService`,
    /// admitting only peers that meet `peerCodeSigningRequirements`, and then
    /// parks the main thread.
    static std::shared_ptr<XPCLegacyServer> machService(std::string machService,
                                                        std::string peerCodeSigningRequirements);
    /// `machService`, with the built-in operation "version" registered: the
    /// reply carries "Version", this program's "CFBundleVersion" as an int64.
    static std::shared_ptr<XPCLegacyServer> launchService(std::string machService,
                                                          std::string peerCodeSigningRequirements);

    /// A server with an empty table that `run()` starts with `run`, which
    /// must not return (if it does, the process exits with status 0).
    explicit XPCLegacyServer(StartRoutine run);
    XPCLegacyServer(const XPCLegacyServer&) = delete;
    XPCLegacyServer& operator=(const XPCLegacyServer&) = delete;
    virtual ~XPCLegacyServer() = default;

    virtual const Handlers& handlers() const { return handlers_; }

    /// Registers `handler` under `operation`, replacing an earlier one.
    virtual void registerOperation(std::string operation, Handler handler);
    void registerOperation(std::string operation, ReplyHandler handler);
    void registerOperation(std::string operation, DictionaryHandler handler);

    /// Publishes the table for the process and enters the start routine; never
    /// returns. Off the main thread, or after a server has run in this
    /// process, a fatal stop.
    [[noreturn]] virtual void run();

private:
    Handlers handlers_;
    StartRoutine run_;
};

/// The pieces `run()` is made of, for tests and for programs that want them
/// without giving up their main thread.
namespace detail {

/// Installs the operation dispatch described above on the peer `connection`
/// (before its activation). The event handler holds the connection and the
/// table until the connection ends.
void installDispatch(const std::shared_ptr<XPC::Connection>& connection,
                     std::shared_ptr<const XPCLegacyServer::Handlers> handlers);

}  // namespace detail

}  // namespace ZKXPC
