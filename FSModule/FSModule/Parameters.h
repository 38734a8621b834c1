#pragma once
// Constants of the file-system module.

#include <string>

namespace ZKFSModule {

struct Parameters {
    Parameters() = delete;

    /// What the FUSE process that connects to a volume's hand-over listener
    /// must be: a program of the team, signed as the product's application.
    /// Built once, on first use (safe against concurrent first use).
    static const std::string& peerCodeSigningRequirements();
};

}  // namespace ZKFSModule
