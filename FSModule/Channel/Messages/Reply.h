#pragma once
// Received FUSE messages: a `Reply` answers the request with the same unique
// id; a `Notification` (unique id 0) carries the code of its header's `error`
// field. Both hold the bytes after the 16-byte `fuse_out_header` and are read
// with the consuming operations of `ConsumableMessage`.

#include <cstdint>
#include <utility>

#include "FSModule/Channel/Data/DiscontiguousData.h"
#include "FSModule/Channel/Messages/FuseKernel.h"
#include "FSModule/Channel/Messages/Message.h"

namespace ZKChannel {

class Reply final : public ConsumableMessage {
public:
    /// `data` is the message after its header; reading starts at its front.
    Reply(std::uint64_t unique, DiscontiguousData data) noexcept
        : ConsumableMessage(std::move(data)), unique_(unique) {}

    /// The id of the request this reply answers.
    std::uint64_t unique() const noexcept { return unique_; }

private:
    std::uint64_t unique_;
};

class Notification final : public ConsumableMessage {
public:
    /// `data` is the message after its header; reading starts at its front.
    Notification(fuse_notify_code type, DiscontiguousData data) noexcept
        : ConsumableMessage(std::move(data)), type_(type) {}

    fuse_notify_code type() const noexcept { return type_; }

private:
    fuse_notify_code type_;
};

static_assert(Consumable<Reply> && Consumable<Notification>);

}  // namespace ZKChannel
