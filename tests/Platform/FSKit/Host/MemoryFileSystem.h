#pragma once
// A small in-memory file system behind the FSKit layer, for driving the
// host through the kernel: a unary file system whose volume keeps files,
// directories, symbolic links, FIFOs and extended attributes in memory and
// answers every entry point from a worker thread, as a real module answers
// from its tasks. It records what the host asked of it (lifecycle calls,
// reclaims, open modes) so tests can check the host kept FSKit's contract.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FSKit/FSUnaryFileSystem.h"
#include "Platform/FSKit/FSVolume.h"

namespace FSKitHostTests {

// A few threads that run posted work, joined on destruction.
class Workers {
public:
    explicit Workers(std::size_t count);
    ~Workers();
    void post(std::function<void()> work);

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class MemoryItem;

class MemoryVolume final : public FSKit::FSVolume,
                           public FSKit::FSVolumeOpenCloseOperations,
                           public FSKit::FSVolumeReadWriteOperations,
                           public FSKit::FSVolumeXattrOperations {
public:
    /// `listsWithItems`: listings with attributes hand a packer that takes
    /// items each entry's item, counted as a lookup.
    explicit MemoryVolume(bool listsWithItems = false);
    ~MemoryVolume() override;

    // What the tests look at.
    std::vector<std::string> events();                // "mount", "activate", "unmount", "deactivate"
    std::uint64_t reclaims();                         // reclaimItem calls that found their item
    std::pair<std::uint64_t, std::uint64_t> longestReadAndWrite();  // lengths asked of read and write
    std::vector<std::string> contractErrors();        // reclaims of unknown items, closes of unopened ones,
                                                      // reads and writes through a handle whose first
                                                      // open lacked the mode
    std::size_t itemsHandedOut();                     // items the host holds, the root included
    std::uint32_t openModesOf(const std::string& name);  // in the root directory
    /// Reads of the file `name` wait until `releaseHeldReads()`.
    void holdReadsOf(std::string name);
    void releaseHeldReads();
    /// Lookups of `name`, in any directory, fail with `error`.
    void failLookupsOf(std::string name, FSKit::Error error);
    std::size_t heldReads();
    /// From now on lookups and creations answer with the item's attributes
    /// too, as the module does (by default they answer without).
    void answerItemsWithAttributes();
    /// attributes(...) calls on items other than the root.
    std::uint64_t attributeCallsBeyondRoot();
    /// lookupItem(...) calls.
    std::uint64_t lookups();
    /// openItem(...) calls, and from now on their answer: `error`, or
    /// success for 0.
    std::uint64_t opens();
    void failOpensWith(int error);
    /// read(...) calls.
    std::uint64_t reads();
    /// Gives the file `name` in the root directory new contents and a new
    /// modification time, as another client of a shared store would: the
    /// host hears nothing of it. False when there is no such file.
    bool replaceBehind(const std::string& name, const std::string& contents);

    // FSVolumePathConfOperations
    std::int64_t maximumLinkCount() const override { return 1000; }
    std::int64_t maximumNameLength() const override { return 255; }
    bool restrictsOwnershipChanges() const override { return true; }
    bool truncatesLongNames() const override { return false; }
    std::int64_t maximumXattrSizeInBits() const override { return 32; }
    std::int64_t maximumFileSizeInBits() const override { return 63; }

    // FSVolumeOperations
    FSKit::FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override {
        FSKit::FSVolumeSupportedCapabilities capabilities;
        capabilities.supportsItemsInEnumeration = listsWithItems_;
        return capabilities;
    }
    FSKit::FSStatFSResult volumeStatistics() override;
    void mount(FSKit::FSTaskOptions options, FSKit::ReplyHandler<void> reply) override;
    void unmount(FSKit::ReplyHandler<void> reply) override;
    void synchronize(FSKit::FSSyncFlags flags, FSKit::ReplyHandler<void> reply) override;
    void activate(FSKit::FSTaskOptions options, FSKit::ReplyHandler<std::shared_ptr<FSKit::FSItem>> reply) override;
    void deactivate(FSKit::FSDeactivateOptions options, FSKit::ReplyHandler<void> reply) override;
    void attributes(std::shared_ptr<FSKit::FSItemGetAttributesRequest> desired, std::shared_ptr<FSKit::FSItem> item,
                    FSKit::ReplyHandler<std::shared_ptr<FSKit::FSItemAttributes>> reply) override;
    void setAttributes(std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                       std::shared_ptr<FSKit::FSItem> item,
                       FSKit::ReplyHandler<std::shared_ptr<FSKit::FSItemAttributes>> reply) override;
    void lookupItem(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                    FSKit::ReplyHandler<FSKit::FSItemAndName> reply) override;
    void reclaimItem(std::shared_ptr<FSKit::FSItem> item, FSKit::ReplyHandler<void> reply) override;
    void readSymbolicLink(std::shared_ptr<FSKit::FSItem> item, FSKit::ReplyHandler<FSKit::FSFileName> reply) override;
    void createItem(FSKit::FSFileName name, FSKit::FSItemType type, std::shared_ptr<FSKit::FSItem> directory,
                    std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                    FSKit::ReplyHandler<FSKit::FSItemAndName> reply) override;
    void createSymbolicLink(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                            std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                            FSKit::FSFileName linkContents, FSKit::ReplyHandler<FSKit::FSItemAndName> reply) override;
    void createLink(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name,
                    std::shared_ptr<FSKit::FSItem> directory, FSKit::ReplyHandler<FSKit::FSFileName> reply) override;
    void removeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name,
                    std::shared_ptr<FSKit::FSItem> directory, FSKit::ReplyHandler<void> reply) override;
    void renameItem(std::shared_ptr<FSKit::FSItem> item, std::shared_ptr<FSKit::FSItem> sourceDirectory,
                    FSKit::FSFileName sourceName, FSKit::FSFileName destinationName,
                    std::shared_ptr<FSKit::FSItem> destinationDirectory, std::shared_ptr<FSKit::FSItem> overItem,
                    FSKit::ReplyHandler<FSKit::FSFileName> reply) override;
    void enumerateDirectory(std::shared_ptr<FSKit::FSItem> directory, FSKit::FSDirectoryCookie cookie,
                            FSKit::FSDirectoryVerifier verifier,
                            std::shared_ptr<FSKit::FSItemGetAttributesRequest> attributes,
                            std::shared_ptr<FSKit::FSDirectoryEntryPacker> packer,
                            FSKit::ReplyHandler<FSKit::FSDirectoryVerifier> reply) override;

    // FSVolumeOpenCloseOperations
    void openItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes modes,
                  FSKit::ReplyHandler<void> reply) override;
    void closeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes keepingModes,
                   FSKit::ReplyHandler<void> reply) override;

    // FSVolumeReadWriteOperations
    void read(std::shared_ptr<FSKit::FSItem> item, std::int64_t offset, std::int64_t length,
              std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer, FSKit::ReplyHandler<std::size_t> reply) override;
    void write(Foundation::Data contents, std::shared_ptr<FSKit::FSItem> item, std::int64_t offset,
               FSKit::ReplyHandler<std::size_t> reply) override;

    // FSVolumeXattrOperations
    void xattrs(std::shared_ptr<FSKit::FSItem> item, FSKit::ReplyHandler<std::vector<FSKit::FSFileName>> reply) override;
    void xattr(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> item,
               FSKit::ReplyHandler<Foundation::Data> reply) override;
    void setXattr(FSKit::FSFileName name, std::optional<Foundation::Data> value, std::shared_ptr<FSKit::FSItem> item,
                  FSKit::FSSetXattrPolicy policy, FSKit::ReplyHandler<void> reply) override;

private:
    // Runs `body` on a worker; what it returns or throws answers `reply`.
    template <class T, class Body>
    void answer(FSKit::ReplyHandler<T> reply, Body body);
    std::shared_ptr<FSKit::FSItemAttributes> attributesOf(const MemoryItem& item);
    std::shared_ptr<MemoryItem> make(FSKit::FSItemType type, const FSKit::FSItemSetAttributesRequest* attributes);
    void handOut(const std::shared_ptr<MemoryItem>& item);

    const bool listsWithItems_;
    std::mutex mutex_;
    std::condition_variable heldReadsChanged_;
    std::shared_ptr<MemoryItem> root_;
    std::uint64_t nextID_ = 3;
    std::map<const FSKit::FSItem*, std::uint64_t> handedOut_;  // item → lookups
    std::map<std::string, FSKit::Error> failingLookups_;
    std::vector<std::string> events_;
    std::vector<std::string> contractErrors_;
    std::uint64_t reclaims_ = 0;
    std::uint64_t longestRead_ = 0;
    std::uint64_t longestWrite_ = 0;
    std::string heldName_;
    bool readsReleased_ = false;
    std::size_t heldReads_ = 0;
    bool itemsWithAttributes_ = false;
    std::uint64_t attributeCallsBeyondRoot_ = 0;
    std::uint64_t lookups_ = 0;
    std::uint64_t opens_ = 0;
    std::uint64_t reads_ = 0;
    int openError_ = 0;
    Workers workers_{4};
};

class MemoryFileSystem final : public FSKit::FSUnaryFileSystem {
public:
    /// `failLoad`: loading fails with EIO. `listsWithItems`: see MemoryVolume.
    explicit MemoryFileSystem(bool failLoad = false, bool listsWithItems = false)
        : failLoad_(failLoad), listsWithItems_(listsWithItems) {}

    std::shared_ptr<MemoryVolume> volume();
    std::vector<std::string> events();  // "probe", "load", "unload"

    void probeResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::ReplyHandler<FSKit::FSProbeResult> reply) override;
    void loadResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSTaskOptions options,
                      FSKit::ReplyHandler<std::shared_ptr<FSKit::FSVolume>> reply) override;
    void unloadResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSTaskOptions options,
                        FSKit::ReplyHandler<void> reply) override;

private:
    const bool failLoad_;
    const bool listsWithItems_;
    std::mutex mutex_;
    std::shared_ptr<MemoryVolume> volume_;
    std::vector<std::string> events_;
};

}  // namespace FSKitHostTests
