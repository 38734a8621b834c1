#pragma once
// `FSProbeResult`: a file system's answer to "can you use this resource?".

#include <optional>
#include <string>
#include <utility>

#include "Platform/FSKit/FSEntityIdentifier.h"

namespace FSKit {

class FSProbeResult {
public:
    enum class Result { notUsable, usable };

    /// The file system can load the resource: its volume is `name`, in the
    /// container `containerID`.
    static FSProbeResult usable(std::string name, FSContainerIdentifier containerID) {
        return FSProbeResult(Result::usable, std::move(name), std::move(containerID));
    }
    /// The file system cannot use the resource.
    static FSProbeResult notUsable() { return FSProbeResult(Result::notUsable, {}, std::nullopt); }

    Result result() const { return result_; }
    /// The volume's name; empty when not usable.
    const std::string& name() const { return name_; }
    /// The container; none when not usable.
    const std::optional<FSContainerIdentifier>& containerID() const { return containerID_; }

    friend bool operator==(const FSProbeResult&, const FSProbeResult&) = default;

private:
    FSProbeResult(Result result, std::string name, std::optional<FSContainerIdentifier> containerID)
        : result_(result), name_(std::move(name)), containerID_(std::move(containerID)) {}

    Result result_;
    std::string name_;
    std::optional<FSContainerIdentifier> containerID_;
};

}  // namespace FSKit
