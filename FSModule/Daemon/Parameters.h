#pragma once
// The daemon's fixed identity on the system: the Mach service it listens on and
// the programs it admits as clients.

#include <string>

namespace ZKDaemon::Parameters {

/// The Mach service name, as the embedded launch property list declares it.
inline constexpr const char* machServiceName = "4RWN7XQ2PL.com.orvane.vornex.app.launchservice.daemon.xpc";

/// The requirement a peer must meet to be served: the installer, the
/// application or the file-system module of our team. Built once, on first use.
const std::string& peerCodeSigningRequirements();

}  // namespace ZKDaemon::Parameters
