#pragma once
// The entry of a file-system extension program. The program names its
// extension type, a value whose `fileSystem` member holds the one file
// system of the process, and its `main` hands control to the extension host:
//
//     struct FileSystemExtension {
//         std::shared_ptr<FileSystem> fileSystem = FileSystem::shared();
//     };
//     int main(int argc, char** argv) {
//         return FSKit::unaryFileSystemExtensionMain<FileSystemExtension>(argc, argv);
//     }
//
// The host program (built over the kernel's FUSE client) implements
// `runUnaryFileSystemExtension`; an error it throws ends the process.

#include <concepts>
#include <memory>

#include "Platform/FSKit/FSUnaryFileSystem.h"

namespace FSKit {

/// An extension type: made by the host with no arguments; `fileSystem` is
/// the file system it serves.
template <class Extension>
concept UnaryFileSystemExtension = std::default_initializable<Extension> && requires(const Extension& extension) {
    { extension.fileSystem } -> std::convertible_to<std::shared_ptr<FSUnaryFileSystem>>;
};

/// Serves `fileSystem` until the host is told to stop, then returns the
/// process's exit status. `argc` and `argv` are the program's.
int runUnaryFileSystemExtension(std::shared_ptr<FSUnaryFileSystem> fileSystem, int argc, char** argv);

/// Makes the extension and runs the host for its file system.
template <UnaryFileSystemExtension Extension>
int unaryFileSystemExtensionMain(int argc, char** argv) {
    const Extension extension{};
    return runUnaryFileSystemExtension(extension.fileSystem, argc, argv);
}

}  // namespace FSKit
