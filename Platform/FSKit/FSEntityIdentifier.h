#pragma once
// The identifiers FSKit gives volumes and containers: a UUID each. A
// container (a disk, a partition, a file-system image) holds the volumes a
// file system makes of it.

#include "Platform/Foundation/UUID.h"

namespace FSKit {

/// An identifier made of a UUID.
class FSEntityIdentifier {
public:
    explicit FSEntityIdentifier(Foundation::UUID uuid) : uuid_(uuid) {}

    const Foundation::UUID& uuid() const { return uuid_; }

    friend bool operator==(const FSEntityIdentifier&, const FSEntityIdentifier&) = default;

private:
    Foundation::UUID uuid_;
};

/// The identity of a volume.
class FSVolumeIdentifier : public FSEntityIdentifier {
public:
    using FSEntityIdentifier::FSEntityIdentifier;
};

/// The identity of a container, which a probe reports.
class FSContainerIdentifier : public FSEntityIdentifier {
public:
    using FSEntityIdentifier::FSEntityIdentifier;
};

}  // namespace FSKit
