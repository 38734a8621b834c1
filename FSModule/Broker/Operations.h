#pragma once
// The broker's two operations on the operation protocol, both in the
// dictionary form (each handler replies itself):
//
// | operation          | request                                 | reply                                   |
// |--------------------|-----------------------------------------|-----------------------------------------|
// | "volume-advertise" | "Volume": uuid; "Endpoint": any object  | "Success": bool                         |
// | "volume-discover"  | "Volume": uuid                          | "Success": bool; "Endpoint": the        |
// |                    |                                         | advertised object, only on success      |
//
// A request missing "Volume" (or holding something other than a uuid there),
// or an advertisement without "Endpoint", is logged and gets no reply. The
// deadline of each party is taken by its handler before it enters the broker:
// `timeout` (10 seconds in the program) on the continuous clock, no
// tolerance. Whether a failed party was overridden or timed out is only
// logged; the client sees {"Success": false}. Everything is logged to
// `Logger::broker()`, volumes by their upper-case hyphenated UUID text.

#include <chrono>
#include <memory>

#include "FSModule/Broker/Broker.h"
#include "FSModule/XPC/XPCLegacyServer.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/Object.h"
#include "Platform/XPC/XPCDictionary.h"

namespace ZKBroker {

/// The program's broker: volumes to the advertised XPC objects.
using VolumeBroker = Broker<Foundation::UUID, XPC::Object>;

/// How long a party waits for its counterpart.
inline constexpr Concurrency::Duration rendezvousTimeout = std::chrono::seconds(10);

Concurrency::Task<void> volumeAdvertise(std::shared_ptr<VolumeBroker> broker, XPC::XPCDictionary request,
                                        Concurrency::Duration timeout = rendezvousTimeout);

Concurrency::Task<void> volumeDiscover(std::shared_ptr<VolumeBroker> broker, XPC::XPCDictionary request,
                                       Concurrency::Duration timeout = rendezvousTimeout);

/// Registers "volume-advertise", then "volume-discover", on `server`, both
/// served by `broker`.
void registerOperations(ZKXPC::XPCLegacyServer& server, std::shared_ptr<VolumeBroker> broker,
                        Concurrency::Duration timeout = rendezvousTimeout);

}  // namespace ZKBroker
