/*
 * Serves a volume held in memory and keeps counters, event names and contract errors with which a
 * test can check how a host drives it. Most volume calls wrap their work in a body that answer()
 * queues on worker threads; the body takes the volume's mutex, walks the item tree, and its result
 * or exception becomes the reply. Items are handed out by activation, lookup, creation and
 * listings with items, and are struck off again by reclaim. Misuse by the host is mostly recorded
 * in contractErrors_ while the call goes on. Loading the file system builds a new volume, so knobs
 * on a volume can be set after that point.
 */
#include "MemoryFileSystem.h"

#include <cerrno>
#include <ctime>
#include <cstring>

#include "Platform/Foundation/UUID.h"

namespace FSKitHostTests {

using namespace FSKit;

// Each thread loops until the queue is empty and stopping_ is set. With a count of 0 nothing would
// take posted work, so at least one thread is needed, and more than one if a body may block while
// others must go on.
Workers::Workers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> work;
                {
                    std::unique_lock lock(mutex_);
                    // The predicate is tested before sleeping, so work posted before this thread
                    // got here is not missed, and a spurious wakeup goes back to sleep.
                    available_.wait(lock, [&] { return stopping_ || !work_.empty(); });
                    // An empty queue after the wait means stopping_ is set. Testing the queue and
                    // not the flag lets threads finish what was posted before they exit.
                    if (work_.empty()) {
                        return;
                    }
                    work = std::move(work_.front());
                    work_.pop_front();
                }
                // Runs outside the lock, so other threads can take work meanwhile and the work
                // itself may post more. An exception leaving it would end the process, which is
                // why answer() catches everything inside the function it posts.
                work();
            }
        });
    }
}

// Drains the queue, then joins. A piece of work that blocks keeps the destructor waiting, so a
// read held by holdReadsOf() has to be released first.
Workers::~Workers() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that a thread between testing the predicate and going to sleep
        // cannot miss the notification that follows.
        stopping_ = true;
    }
    available_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void Workers::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    available_.notify_one();
}

// A node of the tree: a file's bytes, a link's target or a directory's children, depending on
// type. The id and type are fixed at construction; the other fields change while the item is
// shared between worker threads, so they are read and written under the volume's mutex.
class MemoryItem final : public FSItem {
public:
    MemoryItem(std::uint64_t id, FSItemType type) : id(id), type(type) {}

    const std::uint64_t id;
    const FSItemType type;
    std::uint32_t mode = 0644;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // Counts names and is changed by link, remove and rename. For directories attributesOf()
    // reports 2 in place of this value.
    std::uint32_t links = 1;
    // An id and not a pointer: children already own their items, and an owning pointer back up
    // would form a cycle that is never freed. A hard link leaves it at the directory it had
    // before.
    std::uint64_t parent = 0;
    timespec accessTime{}, modifyTime{}, changeTime{};
    std::vector<std::uint8_t> data;
    std::string target;
    std::map<std::string, std::shared_ptr<MemoryItem>> children;
    std::map<std::string, Foundation::Data> xattrs;
    // Union of the modes of the opens so far, cut down to the kept modes by closeItem(). Zero
    // means the item is not open.
    std::uint32_t openModes = 0;
    // The modes of the open that made the handle the others share, as a
    // module keeps one FUSE handle per item, made by its first open.
    std::uint32_t handleModes = 0;

protected:
    std::string_view className() const noexcept override { return "MemoryItem"; }
};

namespace {

Error posix(int code) {
    return fs_errorForPOSIXError(code);
}

// Turns an item from the host back into this volume's own type. A null pointer and an item of
// another class both give EIO. It reads no guarded state, so callers run it before taking the
// mutex.
std::shared_ptr<MemoryItem> cast(const std::shared_ptr<FSItem>& item) {
    auto memory = std::dynamic_pointer_cast<MemoryItem>(item);
    if (!memory) {
        throw posix(EIO);
    }
    return memory;
}

// Copies by length, so a name needs no terminator and keeps any zero byte within it. The result is
// the key for children and xattrs.
std::string text(const FSFileName& name) {
    return std::string(reinterpret_cast<const char*>(name.data().data()), name.size());
}

timespec now() {
    timespec time{};
    clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

}  // namespace

// Runs body on a worker and turns its outcome into the reply: a returned value goes to succeed(),
// a thrown exception to fail(). Bodies can therefore report an error with a plain throw from any
// depth. Since std::function needs a copyable target, a body may capture shared pointers but no
// move-only object. Bodies capture this, so the volume must outlive the work queued on it.
template <class T, class Body>
void MemoryVolume::answer(ReplyHandler<T> reply, Body body) {
    workers_.post([reply, body = std::move(body)]() mutable {
        try {
            // A void body has no value to pass on, so it is run first and the reply is given
            // without an argument.
            if constexpr (std::is_void_v<T>) {
                body();
                reply.succeed();
            } else {
                reply.succeed(body());
            }
        } catch (...) {
            reply.fail(std::current_exception());
        }
    });
}

MemoryVolume::MemoryVolume(bool listsWithItems)
    : FSVolume(FSVolumeIdentifier(Foundation::UUID()), FSFileName("Memory")), listsWithItems_(listsWithItems) {
    // The root takes its fixed id from FSItemID and does not go through make(), so it uses up no
    // number from nextID_.
    root_ = std::make_shared<MemoryItem>(FSItemID::rootDirectory.rawValue, FSItemType::directory);
    // Replaces the 0644 default, which grants no search permission on a directory and no writing
    // to users other than the owner.
    root_->mode = 0777;
    root_->parent = FSItemID::parentOfRoot.rawValue;
    root_->accessTime = root_->modifyTime = root_->changeTime = now();
}

MemoryVolume::~MemoryVolume() = default;

std::vector<std::string> MemoryVolume::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

// Both values are read under one lock, so they belong to the same moment.
std::pair<std::uint64_t, std::uint64_t> MemoryVolume::longestReadAndWrite() {
    std::lock_guard lock(mutex_);
    return {longestRead_, longestWrite_};
}

std::uint64_t MemoryVolume::reclaims() {
    std::lock_guard lock(mutex_);
    return reclaims_;
}

std::vector<std::string> MemoryVolume::contractErrors() {
    std::lock_guard lock(mutex_);
    return contractErrors_;
}

// Counts distinct items that are not yet reclaimed. An item looked up three times counts once.
std::size_t MemoryVolume::itemsHandedOut() {
    std::lock_guard lock(mutex_);
    return handedOut_.size();
}

// Looks among the root's direct children. A result of 0 means either that the name is absent or
// that the item is not open.
std::uint32_t MemoryVolume::openModesOf(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto found = root_->children.find(name);
    return found == root_->children.end() ? 0 : found->second->openModes;
}

// Reads of the root's child with this name will block in read() until releaseHeldReads(). It has
// to be set before the read is issued, since a read tests the name once, on its way in.
void MemoryVolume::holdReadsOf(std::string name) {
    std::lock_guard lock(mutex_);
    heldName_ = std::move(name);
}

void MemoryVolume::releaseHeldReads() {
    std::lock_guard lock(mutex_);
    // Stays set, so later reads of the held name pass straight through. All waiters are woken
    // because several reads may be blocked at once.
    readsReleased_ = true;
    heldReadsChanged_.notify_all();
}

// Grows by one for each read that reached the hold and does not fall on release. A test can poll
// it to learn that a read has arrived before it goes on.
std::size_t MemoryVolume::heldReads() {
    std::lock_guard lock(mutex_);
    return heldReads_;
}

// From here on lookups and creations carry the item's attributes in their answer; before, that
// field is null and the host has to ask separately.
void MemoryVolume::answerItemsWithAttributes() {
    std::lock_guard lock(mutex_);
    itemsWithAttributes_ = true;
}

std::uint64_t MemoryVolume::attributeCallsBeyondRoot() {
    std::lock_guard lock(mutex_);
    return attributeCallsBeyondRoot_;
}

std::uint64_t MemoryVolume::lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
}

std::uint64_t MemoryVolume::opens() {
    std::lock_guard lock(mutex_);
    return opens_;
}

// Later opens fail with this POSIX code until it is set back to 0, which lets them succeed again.
void MemoryVolume::failOpensWith(int error) {
    std::lock_guard lock(mutex_);
    openError_ = error;
}

std::uint64_t MemoryVolume::reads() {
    std::lock_guard lock(mutex_);
    return reads_;
}

// Changes a file's contents without a volume call, so the host gets no notice and no counter or
// event shows it. Both times move with the contents, which lets a host that compares them find its
// cached data stale. Returns false, changing nothing, when the root has no such child.
bool MemoryVolume::replaceBehind(const std::string& name, const std::string& contents) {
    std::lock_guard lock(mutex_);
    const auto found = root_->children.find(name);
    if (found == root_->children.end()) {
        return false;
    }
    found->second->data.assign(contents.begin(), contents.end());
    found->second->modifyTime = found->second->changeTime = now();
    return true;
}

// Takes a snapshot of the item in a new object; the caller holds the mutex, so the fields agree
// with each other.
std::shared_ptr<FSItemAttributes> MemoryVolume::attributesOf(const MemoryItem& item) {
    auto attributes = std::make_shared<FSItemAttributes>();
    attributes->setType(item.type);
    attributes->setMode(item.mode);
    attributes->setUid(item.uid);
    attributes->setGid(item.gid);
    attributes->setLinkCount(item.type == FSItemType::directory ? 2 : item.links);
    // A link's size is the length of its target and its data stays empty: a target of 5 bytes
    // gives size 5 and allocated size 0.
    attributes->setSize(item.type == FSItemType::symlink ? item.target.size() : item.data.size());
    attributes->setAllocSize(item.data.size());
    attributes->setFileID(FSItemID{item.id});
    attributes->setParentID(FSItemID{item.parent});
    attributes->setAccessTime(item.accessTime);
    attributes->setModifyTime(item.modifyTime);
    attributes->setChangeTime(item.changeTime);
    return attributes;
}

// Builds an item that is in no directory yet. The caller holds the mutex, which keeps ids from
// nextID_ unique, and then sets the parent and puts the item into children.
std::shared_ptr<MemoryItem> MemoryVolume::make(FSItemType type, const FSItemSetAttributesRequest* attributes) {
    auto item = std::make_shared<MemoryItem>(nextID_++, type);
    item->mode = type == FSItemType::symlink ? 0777 : 0644;
    if (attributes) {
        // Without a valid mode in the request the default chosen above stays: 0777 for a link,
        // 0644 for the rest.
        if (attributes->isValid(FSItemAttribute::mode)) {
            item->mode = attributes->mode();
        }
        item->uid = attributes->uid();
        item->gid = attributes->gid();
    }
    item->accessTime = item->modifyTime = item->changeTime = now();
    return item;
}

// Must be called, with the mutex held, wherever an item goes out to the host; a later reclaim of
// an item missing from this table is recorded as a contract error.
void MemoryVolume::handOut(const std::shared_ptr<MemoryItem>& item) {
    ++handedOut_[item.get()];
}

// Fixed figures that do not follow the contents. Free and available blocks differ, 700 against
// 600, so a host that swaps the two gives a visibly different result. This call returns directly,
// without a worker.
FSStatFSResult MemoryVolume::volumeStatistics() {
    FSStatFSResult result("memory");
    result.blockSize = 4096;
    result.ioSize = 1 << 20;
    result.totalBlocks = 1000;
    result.availableBlocks = 600;
    result.freeBlocks = 700;
    result.totalFiles = 500;
    result.freeFiles = 400;
    return result;
}

void MemoryVolume::mount(FSTaskOptions, ReplyHandler<void> reply) {
    answer(reply, [this] {
        std::lock_guard lock(mutex_);
        events_.push_back("mount");
    });
}

void MemoryVolume::unmount(ReplyHandler<void> reply) {
    answer(reply, [this] {
        std::lock_guard lock(mutex_);
        events_.push_back("unmount");
    });
}

void MemoryVolume::synchronize(FSSyncFlags, ReplyHandler<void> reply) {
    answer(reply, [this] {
        std::lock_guard lock(mutex_);
        events_.push_back("synchronize");
    });
}

void MemoryVolume::activate(FSTaskOptions, ReplyHandler<std::shared_ptr<FSItem>> reply) {
    answer(reply, [this]() -> std::shared_ptr<FSItem> {
        std::lock_guard lock(mutex_);
        events_.push_back("activate");
        // The root counts as handed out like any other item, so the host may reclaim it once after
        // activation.
        handOut(root_);
        return root_;
    });
}

void MemoryVolume::deactivate(FSDeactivateOptions, ReplyHandler<void> reply) {
    answer(reply, [this] {
        std::lock_guard lock(mutex_);
        events_.push_back("deactivate");
    });
}

void MemoryVolume::attributes(std::shared_ptr<FSItemGetAttributesRequest>, std::shared_ptr<FSItem> item,
                              ReplyHandler<std::shared_ptr<FSItemAttributes>> reply) {
    answer(reply, [this, item] {
        auto memory = cast(item);
        std::lock_guard lock(mutex_);
        // Requests for the root are left out, so the counter shows the attribute calls made for
        // other items, which answerItemsWithAttributes() can make needless.
        if (memory != root_) {
            ++attributeCallsBeyondRoot_;
        }
        return attributesOf(*memory);
    });
}

void MemoryVolume::setAttributes(std::shared_ptr<FSItemSetAttributesRequest> change, std::shared_ptr<FSItem> item,
                                 ReplyHandler<std::shared_ptr<FSItemAttributes>> reply) {
    answer(reply, [this, change, item] {
        auto memory = cast(item);
        std::lock_guard lock(mutex_);
        if (change->isValid(FSItemAttribute::mode)) {
            memory->mode = change->mode();
            change->consumedAttributes.insert(FSItemAttribute::mode);
        }
        if (change->isValid(FSItemAttribute::uid)) {
            memory->uid = change->uid();
        }
        if (change->isValid(FSItemAttribute::gid)) {
            memory->gid = change->gid();
        }
        if (change->isValid(FSItemAttribute::size)) {
            // Shrinking drops the tail and growing fills with zeros: 3 bytes set to size 5 end in
            // two zero bytes.
            memory->data.resize(change->size());
        }
        if (change->isValid(FSItemAttribute::accessTime)) {
            memory->accessTime = change->accessTime();
        }
        if (change->isValid(FSItemAttribute::modifyTime)) {
            memory->modifyTime = change->modifyTime();
        }
        // Moves on every change request, whichever attributes it carried.
        memory->changeTime = now();
        return attributesOf(*memory);
    });
}

// Makes lookups of this name fail in whichever directory they are made, even where the name
// exists. A second call for the same name replaces the error.
void MemoryVolume::failLookupsOf(std::string name, FSKit::Error error) {
    std::lock_guard lock(mutex_);
    failingLookups_.insert_or_assign(std::move(name), std::move(error));
}

void MemoryVolume::lookupItem(FSFileName name, std::shared_ptr<FSItem> directory,
                              ReplyHandler<FSItemAndName> reply) {
    answer(reply, [this, name, directory] {
        auto memory = cast(directory);
        std::lock_guard lock(mutex_);
        // Counted before the outcome is known, so failed lookups are included.
        ++lookups_;
        if (const auto failing = failingLookups_.find(text(name)); failing != failingLookups_.end()) {
            throw failing->second;
        }
        const auto found = memory->children.find(text(name));
        if (found == memory->children.end()) {
            throw posix(ENOENT);
        }
        handOut(found->second);
        return FSItemAndName{found->second, name, itemsWithAttributes_ ? attributesOf(*found->second) : nullptr};
    });
}

void MemoryVolume::reclaimItem(std::shared_ptr<FSItem> item, ReplyHandler<void> reply) {
    answer(reply, [this, item] {
        std::lock_guard lock(mutex_);
        // Drops the whole entry, however often the item was handed out: after three lookups one
        // reclaim settles them, and a second is recorded as an error. The reply succeeds in both
        // cases, so a test has to look at contractErrors() to notice.
        if (handedOut_.erase(item.get()) == 0) {
            contractErrors_.push_back("reclaim of an item not handed out");
        } else {
            ++reclaims_;
        }
    });
}

void MemoryVolume::readSymbolicLink(std::shared_ptr<FSItem> item, ReplyHandler<FSFileName> reply) {
    answer(reply, [this, item] {
        auto memory = cast(item);
        std::lock_guard lock(mutex_);
        if (memory->type != FSItemType::symlink) {
            throw posix(EINVAL);
        }
        return FSFileName(memory->target);
    });
}

void MemoryVolume::createItem(FSFileName name, FSItemType type, std::shared_ptr<FSItem> directory,
                              std::shared_ptr<FSItemSetAttributesRequest> attributes,
                              ReplyHandler<FSItemAndName> reply) {
    answer(reply, [this, name, type, directory, attributes] {
        auto parent = cast(directory);
        std::lock_guard lock(mutex_);
        // The index operator adds an empty slot when the name is new, so a null slot means the
        // name was free. The reference stays valid while the slot is filled, since map nodes do
        // not move.
        auto& slot = parent->children[text(name)];
        if (slot) {
            throw posix(EEXIST);
        }
        slot = make(type, attributes.get());
        slot->parent = parent->id;
        handOut(slot);
        return FSItemAndName{slot, name, itemsWithAttributes_ ? attributesOf(*slot) : nullptr};
    });
}

void MemoryVolume::createSymbolicLink(FSFileName name, std::shared_ptr<FSItem> directory,
                                      std::shared_ptr<FSItemSetAttributesRequest> attributes,
                                      FSFileName linkContents, ReplyHandler<FSItemAndName> reply) {
    answer(reply, [this, name, directory, attributes, linkContents] {
        auto parent = cast(directory);
        std::lock_guard lock(mutex_);
        auto& slot = parent->children[text(name)];
        if (slot) {
            throw posix(EEXIST);
        }
        slot = make(FSItemType::symlink, attributes.get());
        // The target is kept as plain bytes and is not resolved or checked, so a link may point at
        // nothing.
        slot->target = text(linkContents);
        slot->parent = parent->id;
        handOut(slot);
        return FSItemAndName{slot, name, itemsWithAttributes_ ? attributesOf(*slot) : nullptr};
    });
}

void MemoryVolume::createLink(std::shared_ptr<FSItem> item, FSFileName name, std::shared_ptr<FSItem> directory,
                              ReplyHandler<FSFileName> reply) {
    answer(reply, [this, item, name, directory] {
        auto memory = cast(item);
        auto parent = cast(directory);
        std::lock_guard lock(mutex_);
        auto& slot = parent->children[text(name)];
        if (slot) {
            throw posix(EEXIST);
        }
        slot = memory;
        // Both names now share one item, so data and attributes written through one show through
        // the other. The reply carries just a name, so nothing is handed out here.
        ++memory->links;
        return name;
    });
}

void MemoryVolume::removeItem(std::shared_ptr<FSItem> item, FSFileName name, std::shared_ptr<FSItem> directory,
                              ReplyHandler<void> reply) {
    answer(reply, [this, item, name, directory] {
        auto memory = cast(item);
        auto parent = cast(directory);
        std::lock_guard lock(mutex_);
        const auto found = parent->children.find(text(name));
        // The name must still lead to the very item the host holds. If it has been replaced by
        // another item since, the removal fails with ENOENT and the newcomer stays.
        if (found == parent->children.end() || found->second != memory) {
            throw posix(ENOENT);
        }
        if (memory->type == FSItemType::directory && !memory->children.empty()) {
            throw posix(ENOTEMPTY);
        }
        // Takes away the name alone. Whoever still holds a shared pointer, such as a host with the
        // file open, can go on reading and writing the item.
        parent->children.erase(found);
        --memory->links;
    });
}

void MemoryVolume::renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                              FSFileName sourceName, FSFileName destinationName,
                              std::shared_ptr<FSItem> destinationDirectory, std::shared_ptr<FSItem> overItem,
                              ReplyHandler<FSFileName> reply) {
    answer(reply, [=, this] {
        auto memory = cast(item);
        auto from = cast(sourceDirectory);
        auto to = cast(destinationDirectory);
        std::lock_guard lock(mutex_);
        const auto source = from->children.find(text(sourceName));
        if (source == from->children.end() || source->second != memory) {
            throw posix(ENOENT);
        }
        const auto destination = to->children.find(text(destinationName));
        const std::shared_ptr<MemoryItem> present =
            destination == to->children.end() ? nullptr : destination->second;
        // The host has to name exactly what the rename will replace: null when the destination is
        // free, otherwise the item found there. A destination it did not mention, one that is
        // gone, or a different item all count as a breach and end the call with EIO.
        if ((present == nullptr) != (overItem == nullptr) || (present && present.get() != overItem.get())) {
            contractErrors_.push_back("rename over an item the host did not name");
            throw posix(EIO);
        }
        // The checks all come before the first change, so a refused rename leaves both directories
        // as they were.
        if (present && present->type == FSItemType::directory && !present->children.empty()) {
            throw posix(ENOTEMPTY);
        }
        if (present) {
            --present->links;
        }
        from->children.erase(source);
        to->children[text(destinationName)] = memory;
        memory->parent = to->id;
        return destinationName;
    });
}

void MemoryVolume::enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                                      FSDirectoryVerifier, std::shared_ptr<FSItemGetAttributesRequest> attributes,
                                      std::shared_ptr<FSDirectoryEntryPacker> packer,
                                      ReplyHandler<FSDirectoryVerifier> reply) {
    // Items are packed when the volume was built for it, the request wants some attribute and the
    // packer accepts items. Otherwise entries carry name, type and id.
    const bool withItems = listsWithItems_ && attributes && !attributes->wantedAttributes.isEmpty() &&
                           packer->takesItems();
    answer(reply, [this, directory, cookie, packer, withItems] {
        auto memory = cast(directory);
        std::lock_guard lock(mutex_);
        if (memory->type != FSItemType::directory) {
            throw posix(ENOTDIR);
        }
        // Cookie n: go on at entry n ("." is 0, ".." is 1, then the names).
        std::uint64_t index = 0;
        // Skips entries before the cookie, and gives the packer the position after the entry as
        // the place to resume. With cookie 3, ".", ".." and the first name are passed over; the
        // second name has index 3 and is packed with next cookie 4. A false result means that the
        // packer takes no more and the listing must stop.
        auto pack = [&](const std::string& name, FSItemType type, std::uint64_t id) {
            if (index++ < cookie) {
                return true;
            }
            return packer->packEntry(FSFileName(name), type, FSItemID{id}, index, nullptr);
        };
        if (!pack(".", FSItemType::directory, memory->id) || !pack("..", FSItemType::directory, memory->parent)) {
            return FSDirectoryVerifier{1};
        }
        // The map is sorted by name, so positions, and with them the cookies, hold from one call
        // to the next while the directory is unchanged.
        for (const auto& [name, child] : memory->children) {
            if (withItems) {
                // Same counting as in pack, since both forms of listing must agree on what a
                // cookie means. Skipped entries are not handed out again.
                if (index++ < cookie) {
                    continue;
                }
                handOut(child);
                if (!packer->packEntry(FSFileName(name), child, *attributesOf(*child), index)) {
                    break;
                }
                continue;
            }
            if (!pack(name, child->type, child->id)) {
                break;
            }
        }
        return FSDirectoryVerifier{1};
    });
}

void MemoryVolume::openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, ReplyHandler<void> reply) {
    answer(reply, [this, item, modes] {
        auto memory = cast(item);
        std::lock_guard lock(mutex_);
        // Counts attempts, including those that openError_ then refuses.
        ++opens_;
        if (openError_ != 0) {
            throw posix(openError_);
        }
        // Just the first open sets the handle's modes. If a file is opened for reading and then
        // for writing, openModes holds both but handleModes keeps reading alone, and a later
        // write() records a contract error.
        if (memory->openModes == 0) {
            memory->handleModes = modes.rawValue;
        }
        memory->openModes |= modes.rawValue;
    });
}

void MemoryVolume::closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keepingModes, ReplyHandler<void> reply) {
    answer(reply, [this, item, keepingModes] {
        auto memory = cast(item);
        std::lock_guard lock(mutex_);
        // The kept modes must be a subset of the open ones. With modes 1 open and 3 kept, 3 & ~1
        // leaves 2, which was never opened. The breach is recorded and the close is still carried
        // out.
        if (memory->openModes == 0 || (keepingModes.rawValue & ~memory->openModes) != 0) {
            contractErrors_.push_back("close keeping modes that were never opened");
        }
        memory->openModes = keepingModes.rawValue;
        // The handle lasts until the last mode is given up; a partial close leaves its modes
        // alone, and the next open after a full close sets them afresh.
        if (memory->openModes == 0) {
            memory->handleModes = 0;
        }
    });
}

void MemoryVolume::read(std::shared_ptr<FSItem> item, std::int64_t offset, std::int64_t length,
                        std::shared_ptr<FSMutableFileDataBuffer> buffer, ReplyHandler<std::size_t> reply) {
    answer(reply, [this, item, offset, length, buffer] {
        auto memory = cast(item);
        // A unique_lock, because the wait for held reads has to let go of the mutex; otherwise no
        // other call could run, releaseHeldReads() included.
        std::unique_lock lock(mutex_);
        if ((memory->handleModes & FSVolumeOpenModes::read.rawValue) == 0) {
            contractErrors_.push_back("read through a handle not opened for reading");
        }
        ++reads_;
        // Records the length asked for, not the bytes returned, so it shows the size of the host's
        // requests even at the end of a file.
        longestRead_ = std::max<std::uint64_t>(longestRead_, static_cast<std::uint64_t>(length));
        bool held = false;
        for (const auto& [name, child] : root_->children) {
            held = held || (name == heldName_ && child == memory);
        }
        if (held) {
            ++heldReads_;
            // Blocks this worker thread, not the caller. The file's size is looked at after the
            // wait, so a read held across replaceBehind() returns the new contents.
            heldReadsChanged_.wait(lock, [&] { return readsReleased_; });
        }
        // Reading at or past the end is no error and gives 0 bytes.
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= memory->data.size()) {
            return std::size_t{0};
        }
        // Cuts the read at the end of the data: 4 bytes at offset 8 of a 10-byte file give 2. The
        // caller's buffer must have room for that many.
        const std::size_t count = std::min<std::size_t>(length, memory->data.size() - offset);
        std::memcpy(buffer->mutableBytes().data(), memory->data.data() + offset, count);
        return count;
    });
}

void MemoryVolume::write(Foundation::Data contents, std::shared_ptr<FSItem> item, std::int64_t offset,
                         ReplyHandler<std::size_t> reply) {
    answer(reply, [this, contents = std::move(contents), item, offset] {
        auto memory = cast(item);
        std::lock_guard lock(mutex_);
        if ((memory->handleModes & FSVolumeOpenModes::write.rawValue) == 0) {
            contractErrors_.push_back("write through a handle not opened for writing");
        }
        longestWrite_ = std::max<std::uint64_t>(longestWrite_, contents.size());
        // Writing past the end grows the file and fills the gap with zeros: 4 bytes at offset 20
        // of a 10-byte file give a size of 24, with bytes 10 to 19 zero. A write within the file
        // leaves the size alone.
        if (memory->data.size() < offset + contents.size()) {
            memory->data.resize(offset + contents.size());
        }
        std::memcpy(memory->data.data() + offset, contents.data(), contents.size());
        memory->modifyTime = now();
        return contents.size();
    });
}

void MemoryVolume::xattrs(std::shared_ptr<FSItem> item, ReplyHandler<std::vector<FSFileName>> reply) {
    answer(reply, [this, item] {
        auto memory = cast(item);
        std::lock_guard lock(mutex_);
        std::vector<FSFileName> names;
        for (const auto& [name, value] : memory->xattrs) {
            names.emplace_back(name);
        }
        return names;
    });
}

void MemoryVolume::xattr(FSFileName name, std::shared_ptr<FSItem> item, ReplyHandler<Foundation::Data> reply) {
    answer(reply, [this, name, item] {
        auto memory = cast(item);
        std::lock_guard lock(mutex_);
        const auto found = memory->xattrs.find(text(name));
        if (found == memory->xattrs.end()) {
            // An absent attribute is an error, unlike one with an empty value, which is returned
            // as empty data.
            throw posix(ENODATA);
        }
        return found->second;
    });
}

// The policy decides how an existing name is treated: mustCreate refuses it, mustReplace and
// delete_ require it, and other policies store the value either way. Presence is tested under the
// same lock as the change, so two calls with mustCreate cannot both succeed.
void MemoryVolume::setXattr(FSFileName name, std::optional<Foundation::Data> value, std::shared_ptr<FSItem> item,
                            FSSetXattrPolicy policy, ReplyHandler<void> reply) {
    answer(reply, [this, name, value, item, policy] {
        auto memory = cast(item);
        std::lock_guard lock(mutex_);
        const bool present = memory->xattrs.contains(text(name));
        if ((policy == FSSetXattrPolicy::mustCreate && present) ) {
            throw posix(EEXIST);
        }
        if ((policy == FSSetXattrPolicy::mustReplace || policy == FSSetXattrPolicy::delete_) && !present) {
            throw posix(ENODATA);
        }
        if (policy == FSSetXattrPolicy::delete_) {
            memory->xattrs.erase(text(name));
        } else {
            // A missing value is stored as empty data, so the name exists afterwards.
            memory->xattrs[text(name)] = value.value_or(Foundation::Data());
        }
    });
}

std::shared_ptr<MemoryVolume> MemoryFileSystem::volume() {
    std::lock_guard lock(mutex_);
    return volume_;
}

std::vector<std::string> MemoryFileSystem::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

void MemoryFileSystem::probeResource(std::shared_ptr<FSResource>, ReplyHandler<FSProbeResult> reply) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back("probe");
    }
    reply.succeed(FSProbeResult::usable("Memory", FSContainerIdentifier(Foundation::UUID())));
}

// Each successful load starts with a new, empty volume that takes the place of the one volume()
// returned before. listsWithItems_ is read here, so changing it later does not affect a volume
// already loaded. A load told to fail still leaves its event, and keeps the earlier volume in
// place.
void MemoryFileSystem::loadResource(std::shared_ptr<FSResource>, FSTaskOptions,
                                    ReplyHandler<std::shared_ptr<FSVolume>> reply) {
    std::lock_guard lock(mutex_);
    events_.push_back("load");
    if (failLoad_) {
        reply.fail(fs_errorForPOSIXError(EIO));
        return;
    }
    volume_ = std::make_shared<MemoryVolume>(listsWithItems_);
    // The container is marked ready before the reply, so a host that acts on the reply finds the
    // status already set.
    setContainerStatus(FSContainerStatus::ready());
    reply.succeed(volume_);
}

// Records the event and keeps volume_, so a test can still read the volume's counters and contract
// errors after the unload.
void MemoryFileSystem::unloadResource(std::shared_ptr<FSResource>, FSTaskOptions, ReplyHandler<void> reply) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back("unload");
    }
    reply.succeed();
}

}  // namespace FSKitHostTests
