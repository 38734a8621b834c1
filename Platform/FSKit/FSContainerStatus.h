#pragma once
// `FSContainerStatus`: where a file system's container stands, as the file
// system tells its host.

namespace FSKit {

class FSContainerStatus {
public:
    enum class State { notReady, ready };

    /// Nothing loaded yet: the state a file system starts in.
    static FSContainerStatus notReady() { return FSContainerStatus(State::notReady); }
    /// A volume has been loaded from the container.
    static FSContainerStatus ready() { return FSContainerStatus(State::ready); }

    State state() const { return state_; }

    friend bool operator==(const FSContainerStatus&, const FSContainerStatus&) = default;

private:
    explicit FSContainerStatus(State state) : state_(state) {}
    State state_;
};

}  // namespace FSKit
