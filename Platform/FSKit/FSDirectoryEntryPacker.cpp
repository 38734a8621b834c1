#include "Platform/FSKit/FSDirectoryEntryPacker.h"

#include "Platform/Base/Fatal.h"

namespace FSKit {

bool FSDirectoryEntryPacker::packEntry(const FSFileName&, std::shared_ptr<FSItem>, const FSItemAttributes&,
                                       FSDirectoryCookie) {
    // The item's reference would be nobody's: it could never be reclaimed.
    Base::fatalError("Packer takes no items");
}

}  // namespace FSKit
