// Plays the FUSE process of a mounted volume with arbitrary bytes.
//
// One volume is mounted in this process for the whole run (the tests'
// in-process broker and hand-over; its FUSE process answers FUSE_INIT and
// FUSE_STATFS properly). Each input then calls a short script of the
// volume's operations through the host's entry points. The script (which
// operations, on which items, with which arguments) comes from the input's
// first bytes; every request those operations send is answered from the
// rest: an error reply, an empty body, arbitrary bytes, or a body shaped like
// the request's reply whose fields are arbitrary (directory entries for
// FUSE_READDIR, an attribute record for FUSE_GETATTR, an entry for the
// requests that make a node, an entry and a handle for FUSE_CREATE, a size or
// a list near the size asked for FUSE_LISTXATTR and FUSE_GETXATTR, ...). Once those bytes
// are used up every request is answered with EIO, so no operation can go on
// for ever. Every reply is framed whole, so the channel outlives each input;
// the items an input found are reclaimed at its end, so the store does not
// grow.
//
// Checks: nothing crashes; every call is answered exactly once (the reply
// handler stops the process otherwise), within a time limit, with a value or
// an error; nothing leaks (checked at exit).
//
// Adding operations: write a step (`Step`) that picks its items and arguments
// from the script and calls one entry point through `call`, add it to
// `steps`, and teach `shapedReply` the records its requests are answered
// with.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FSModule/FSModule/Volume.h"
#include "FuzzerSupport.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Logging/Logger.h"
#include "tests/FSModule/FSModule/MountedVolume.h"
#include "tests/support/Mailbox.h"

using namespace ZKChannel;
using Vornex::Testing::Bytes;
using Vornex::Testing::FuseFileSystem;
using Vornex::Testing::FusePeer;
using Vornex::Testing::FuseRequest;
using VornexFuzz::check;
using ZKFSModule::Item;
using ZKFSModule::Volume;

namespace {

/// How long one call may take: every request is answered at once, so only a
/// call that never ends reaches it.
constexpr auto kCallLimit = std::chrono::seconds(30);

// MARK: The FUSE process

/// Answers every request after the mount from the input's bytes; with EIO
/// once they are used up.
class Responder {
public:
    explicit Responder(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)), input_(bytes_.data(), bytes_.size()) {}

    void answer(FusePeer& peer, const FuseRequest& request) {
        if (request.opcode() == FUSE_FORGET.rawValue) {
            return;  // never answered
        }
        std::lock_guard lock(mutex_);
        if (input_.remaining_bytes() == 0) {
            peer.replyError(request.unique(), -EIO);
            return;
        }
        switch (input_.ConsumeIntegralInRange(0, 3)) {
            case 0:
                // Mostly errors a FUSE process sends; sometimes any header value.
                peer.replyError(request.unique(),
                                input_.ConsumeBool() ? -input_.ConsumeIntegralInRange<std::int32_t>(1, 133)
                                                     : input_.ConsumeIntegral<std::int32_t>());
                break;
            case 1:
                peer.reply(request.unique());
                break;
            case 2:
                peer.reply(request.unique(), input_.ConsumeBytes<std::byte>(input_.ConsumeIntegralInRange(0, 256)));
                break;
            default:
                peer.reply(request.unique(), shapedReply(request));
                break;
        }
    }

private:
    /// `sizeof(T)` bytes of the input (zeros where it runs out).
    template <class T>
    Bytes record() {
        Bytes bytes = input_.ConsumeBytes<std::byte>(sizeof(T));
        bytes.resize(sizeof(T));
        return bytes;
    }

    /// A body laid out as the request's reply, with arbitrary values.
    Bytes shapedReply(const FuseRequest& request) {
        const std::uint32_t opcode = request.opcode();
        if (opcode == FUSE_READDIR.rawValue) {
            return directoryEntries(request.record<fuse_read_in>().offset);
        }
        if (opcode == FUSE_GETATTR.rawValue || opcode == FUSE_SETATTR.rawValue) {
            return record<fuse_attr_out>();
        }
        if (opcode == FUSE_LOOKUP.rawValue || opcode == FUSE_MKDIR.rawValue || opcode == FUSE_MKNOD.rawValue ||
            opcode == FUSE_SYMLINK.rawValue || opcode == FUSE_LINK.rawValue) {
            return record<fuse_entry_out>();
        }
        if (opcode == FUSE_CREATE.rawValue) {
            // The entry, then the handle of the file opened (or a short rest).
            Bytes body = record<fuse_entry_out>();
            const Bytes open = input_.ConsumeBool() ? record<fuse_open_out>() : Bytes();
            body.insert(body.end(), open.begin(), open.end());
            return body;
        }
        if (opcode == FUSE_READLINK.rawValue) {
            // A target, sometimes with the zero byte a FUSE process may add.
            Bytes target = input_.ConsumeBytes<std::byte>(input_.ConsumeIntegralInRange(0, 64));
            if (input_.ConsumeBool()) {
                target.push_back(std::byte{0});
            }
            return target;
        }
        if (opcode == FUSE_LISTXATTR.rawValue || opcode == FUSE_GETXATTR.rawValue) {
            // A size to the first request; to the second, a list or value
            // near the size asked for (shorter, exact or longer).
            const std::uint32_t asked = request.record<fuse_getxattr_in>().size;
            if (asked == 0) {
                fuse_getxattr_out out{};
                out.size = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<std::uint32_t>(0, 64)
                                                : input_.ConsumeIntegral<std::uint32_t>();
                return Vornex::Testing::bytesOf(out);
            }
            const std::size_t length = input_.ConsumeIntegralInRange<std::size_t>(0, std::min<std::uint32_t>(asked, 64) + 8);
            Bytes body = input_.ConsumeBytes<std::byte>(length);
            body.resize(length);
            return body;
        }
        if (opcode == FUSE_OPEN.rawValue || opcode == FUSE_OPENDIR.rawValue) {
            return record<fuse_open_out>();
        }
        if (opcode == FUSE_WRITE.rawValue) {
            return record<fuse_write_out>();
        }
        if (opcode == FUSE_READ.rawValue) {
            // Around the size asked for: short, whole or too long.
            const auto asked = request.record<fuse_read_in>().size;
            return input_.ConsumeBytes<std::byte>(input_.ConsumeIntegralInRange<std::size_t>(0, asked + 8));
        }
        return {};
    }

    /// Up to eight entries, some of them what a FUSE process may really list
    /// (dot entries, entries without inode number or type, a cursor that
    /// moves on), then possibly a short rest.
    Bytes directoryEntries(std::uint64_t offset) {
        static const std::uint64_t inodes[] = {1, 4, 0xFFFFFFFF, ~std::uint64_t{0}};
        static const char* const names[] = {".", "..", "", "a", "entry"};
        Bytes body;
        const int count = input_.ConsumeIntegralInRange(0, 8);
        for (int i = 0; i < count; ++i) {
            const std::uint64_t ino = input_.ConsumeBool() ? input_.PickValueInArray(inodes)
                                                           : input_.ConsumeIntegral<std::uint64_t>();
            const std::uint64_t off = input_.ConsumeBool() ? offset + static_cast<std::uint64_t>(i) + 1
                                                           : input_.ConsumeIntegral<std::uint64_t>();
            const std::uint32_t type = input_.ConsumeIntegralInRange<std::uint32_t>(0, 15);
            const std::string name = input_.ConsumeBool() ? input_.PickValueInArray(names)
                                                          : input_.ConsumeRandomLengthString(24);
            const Bytes entry = FuseFileSystem::dirent(ino, off, type, name);
            body.insert(body.end(), entry.begin(), entry.end());
        }
        const Bytes rest = input_.ConsumeBytes<std::byte>(input_.ConsumeIntegralInRange(0, 40));
        body.insert(body.end(), rest.begin(), rest.end());
        return body;
    }

    std::mutex mutex_;
    std::vector<std::uint8_t> bytes_;
    FuzzedDataProvider input_;
};

// MARK: The script

struct Context {
    std::shared_ptr<Volume> volume;
    /// Items handed out so far: the root, and what lookups found.
    std::vector<std::shared_ptr<FSKit::FSItem>> items;
};

/// Calls an entry point with a reply handler and waits for its one answer;
/// the value, or nothing for an error.
template <class T, class Entry>
std::optional<typename FSKit::ReplyHandler<T>::Value> call(const char* operation, Entry entry) {
    using Outcome = typename FSKit::ReplyHandler<T>::Outcome;
    auto answers = std::make_shared<Vornex::Testing::Mailbox<Outcome>>();
    entry(FSKit::ReplyHandler<T>(operation, [answers](Outcome outcome) { answers->put(std::move(outcome)); }));
    auto answer = answers->take(kCallLimit);
    check(answer.has_value(), "every call is answered in time");
    if (!answer->isSuccess()) {
        return std::nullopt;
    }
    return *answer->successValue();
}

std::shared_ptr<FSKit::FSItem> pick(Context& context, FuzzedDataProvider& script) {
    return context.items[script.ConsumeIntegralInRange<std::size_t>(0, context.items.size() - 1)];
}

/// A packer with room for a number of entries.
class BoundedPacker final : public FSKit::FSDirectoryEntryPacker {
public:
    explicit BoundedPacker(std::size_t room) : room_(room) {}
    bool packEntry(const FSKit::FSFileName&, FSKit::FSItemType, FSKit::FSItemID, FSKit::FSDirectoryCookie,
                   const FSKit::FSItemAttributes*) override {
        if (room_ == 0) {
            return false;
        }
        --room_;
        return true;
    }

private:
    std::size_t room_;
};

/// Keeps an item an operation handed out, for later steps and the reclaim.
void found(Context& context, const std::optional<FSKit::FSItemAndName>& made) {
    if (made && made->item) {
        context.items.push_back(made->item);
    }
}

void lookup(Context& context, FuzzedDataProvider& script) {
    const auto directory = pick(context, script);
    const FSKit::FSFileName name(script.ConsumeRandomLengthString(16));
    found(context, call<FSKit::FSItemAndName>("lookupItem", [&](auto reply) {
              context.volume->lookupItem(name, directory, std::move(reply));
          }));
}

void enumerateDirectory(Context& context, FuzzedDataProvider& script) {
    const auto directory = pick(context, script);  // listed only after an `openItem` step opened it
    std::shared_ptr<FSKit::FSItemGetAttributesRequest> attributes;
    if (script.ConsumeBool()) {
        attributes = std::make_shared<FSKit::FSItemGetAttributesRequest>();
        attributes->wantedAttributes = FSKit::FSItemAttribute(script.ConsumeIntegralInRange<std::uint64_t>(0, 3));
    }
    const FSKit::FSDirectoryCookie cookie =
        script.ConsumeBool() ? script.ConsumeIntegralInRange<std::uint64_t>(0, 4) : script.ConsumeIntegral<std::uint64_t>();
    auto packer = std::make_shared<BoundedPacker>(script.ConsumeIntegralInRange<std::size_t>(0, 16));
    (void)call<FSKit::FSDirectoryVerifier>("enumerateDirectory", [&](auto reply) {
        context.volume->enumerateDirectory(directory, cookie, FSKit::FSDirectoryVerifierInitial, attributes, packer,
                                           std::move(reply));
    });
}

/// A name for a new or moved item: mostly a plain one, sometimes any bytes
/// (a zero byte inside is refused before anything is sent).
FSKit::FSFileName itemName(FuzzedDataProvider& script) {
    return FSKit::FSFileName(script.ConsumeBool() ? std::string("b") : script.ConsumeRandomLengthString(16));
}

/// Attributes of a new item: none, or a mode of any bits.
std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes(FuzzedDataProvider& script) {
    auto attributes = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    if (script.ConsumeBool()) {
        attributes->setMode(script.ConsumeIntegral<std::uint32_t>());
    }
    return attributes;
}

void createItem(Context& context, FuzzedDataProvider& script) {
    const auto directory = pick(context, script);
    const auto name = itemName(script);
    const auto type = FSKit::FSItemType(script.ConsumeIntegralInRange<std::uint32_t>(0, 7));
    const auto attributes = newAttributes(script);
    found(context, call<FSKit::FSItemAndName>("createItem", [&](auto reply) {
              context.volume->createItem(name, type, directory, attributes, std::move(reply));
          }));
}

void createSymbolicLink(Context& context, FuzzedDataProvider& script) {
    const auto directory = pick(context, script);
    const auto name = itemName(script);
    const auto attributes = newAttributes(script);
    const FSKit::FSFileName target(script.ConsumeRandomLengthString(32));
    found(context, call<FSKit::FSItemAndName>("createSymbolicLink", [&](auto reply) {
              context.volume->createSymbolicLink(name, directory, attributes, target, std::move(reply));
          }));
}

void readSymbolicLink(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    (void)call<FSKit::FSFileName>("readSymbolicLink",
                                  [&](auto reply) { context.volume->readSymbolicLink(item, std::move(reply)); });
}

void createLink(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    const auto directory = pick(context, script);
    const auto name = itemName(script);
    (void)call<FSKit::FSFileName>("createLink", [&](auto reply) {
        context.volume->createLink(item, name, directory, std::move(reply));
    });
}

void removeItem(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    const auto directory = pick(context, script);
    const auto name = itemName(script);
    (void)call<void>("removeItem",
                     [&](auto reply) { context.volume->removeItem(item, name, directory, std::move(reply)); });
}

void renameItem(Context& context, FuzzedDataProvider& script) {
    // Any items in any roles: the same directory on both sides, an item
    // moved over itself or into itself, over an item or to a free name.
    const auto item = pick(context, script);
    const auto source = pick(context, script);
    const auto destination = pick(context, script);
    const auto over = script.ConsumeBool() ? pick(context, script) : nullptr;
    const auto sourceName = itemName(script);
    const auto destinationName = itemName(script);
    (void)call<FSKit::FSFileName>("renameItem", [&](auto reply) {
        context.volume->renameItem(item, source, sourceName, destinationName, destination, over, std::move(reply));
    });
}

void setVolumeName(Context& context, FuzzedDataProvider& script) {
    const auto name = itemName(script);
    (void)call<FSKit::FSFileName>("setVolumeName",
                                  [&](auto reply) { context.volume->setVolumeName(name, std::move(reply)); });
}

/// An attribute name: mostly a plain one, sometimes any bytes (a zero byte
/// inside is refused before anything is sent).
FSKit::FSFileName xattrName(FuzzedDataProvider& script) {
    return FSKit::FSFileName(script.ConsumeBool() ? std::string("user.a") : script.ConsumeRandomLengthString(16));
}

void xattrs(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    (void)call<std::vector<FSKit::FSFileName>>("xattrs",
                                               [&](auto reply) { context.volume->xattrs(item, std::move(reply)); });
}

void xattr(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    const auto name = xattrName(script);
    (void)call<Foundation::Data>("xattr", [&](auto reply) { context.volume->xattr(name, item, std::move(reply)); });
}

void setXattr(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    const auto name = xattrName(script);
    std::optional<Foundation::Data> value;
    if (script.ConsumeBool()) {
        value = script.ConsumeBytes<std::uint8_t>(script.ConsumeIntegralInRange(0, 32));
    }
    const auto policy = FSKit::FSSetXattrPolicy(script.ConsumeIntegralInRange<std::uint32_t>(0, 4));
    (void)call<void>("setXattr", [&](auto reply) {
        context.volume->setXattr(name, std::move(value), item, policy, std::move(reply));
    });
}

void checkAccess(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    const FSKit::FSAccessMask access(script.ConsumeIntegral<std::uint64_t>());
    (void)call<bool>("checkAccess", [&](auto reply) { context.volume->checkAccess(item, access, std::move(reply)); });
}

void synchronize(Context& context, FuzzedDataProvider& script) {
    // Every stored item with a handle is synced; give one a handle first.
    if (auto item = std::dynamic_pointer_cast<Item>(pick(context, script)); item && script.ConsumeBool()) {
        item->setFh(std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read,
                                                       script.ConsumeIntegral<std::uint64_t>(), 0, 0));
    }
    (void)call<void>("synchronize",
                     [&](auto reply) { context.volume->synchronize(FSKit::FSSyncFlags::wait, std::move(reply)); });
}


FSKit::FSVolumeOpenModes modes(FuzzedDataProvider& script) {
    return FSKit::FSVolumeOpenModes(script.ConsumeIntegralInRange<std::uint32_t>(0, 4));
}

/// Offsets and lengths near the chunk size, and anything else.
std::int64_t amount(FuzzedDataProvider& script) {
    return script.ConsumeBool() ? script.ConsumeIntegralInRange<std::int64_t>(0, 3 * Volume::ioSize)
                                : script.ConsumeIntegral<std::int64_t>();
}

void openItem(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    (void)call<void>("openItem", [&](auto reply) { context.volume->openItem(item, modes(script), std::move(reply)); });
}

void closeItem(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    (void)call<void>("closeItem", [&](auto reply) { context.volume->closeItem(item, modes(script), std::move(reply)); });
}

void read(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    const std::int64_t offset = amount(script);
    // The host's buffer holds at least `length` bytes; small lengths keep runs fast.
    const auto length = script.ConsumeIntegralInRange<std::int64_t>(0, script.ConsumeBool() ? 64 : 3 * Volume::ioSize);
    auto buffer = FSKit::FSMutableFileDataBuffer::make(static_cast<std::size_t>(length));
    (void)call<std::size_t>("read", [&](auto reply) {
        context.volume->read(item, offset, length, buffer, std::move(reply));
    });
}

void write(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    const std::int64_t offset = amount(script);
    Foundation::Data contents(script.ConsumeBool() ? script.ConsumeIntegralInRange<std::size_t>(0, 64)
                                                   : script.ConsumeIntegralInRange<std::size_t>(0, 3 * Volume::ioSize));
    (void)call<std::size_t>("write", [&](auto reply) {
        context.volume->write(std::move(contents), item, offset, std::move(reply));
    });
}

void attributes(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    (void)call<std::shared_ptr<FSKit::FSItemAttributes>>("attributes", [&](auto reply) {
        context.volume->attributes(std::make_shared<FSKit::FSItemGetAttributesRequest>(), item, std::move(reply));
    });
}

void setAttributes(Context& context, FuzzedDataProvider& script) {
    const auto item = pick(context, script);
    auto request = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    if (script.ConsumeBool()) {
        request->setSize(script.ConsumeIntegral<std::uint64_t>());
    }
    if (script.ConsumeBool()) {
        request->setMode(script.ConsumeIntegral<std::uint32_t>());
    }
    (void)call<std::shared_ptr<FSKit::FSItemAttributes>>("setAttributes", [&](auto reply) {
        context.volume->setAttributes(request, item, std::move(reply));
    });
}

using Step = void (*)(Context&, FuzzedDataProvider&);
const Step steps[] = {
    lookup,     enumerateDirectory, openItem,         closeItem,  read,       write,       attributes,
    setAttributes, xattrs,          xattr,            setXattr,   checkAccess, synchronize,
    createItem, createSymbolicLink, readSymbolicLink, createLink, removeItem, renameItem,  setVolumeName};

/// What lives for the whole run: the mounted volume and its services, whose
/// FUSE process passes each input's requests to that input's responder.
class Services {
public:
    Services()
        : mounted_([this](FuseFileSystem& fileSystem, FusePeer& peer, const FuseRequest& request) {
            const std::uint32_t opcode = request.opcode();
            if (opcode == FUSE_INIT.rawValue || opcode == FUSE_STATFS.rawValue) {
                fileSystem.handle(peer, request);  // the mount, and statistics refreshes
            } else if (auto responder = current()) {
                responder->answer(peer, request);
            } else if (opcode != FUSE_FORGET.rawValue) {
                peer.replyError(request.unique(), -EIO);
            }
        }) {
        check(mounted_.volume() != nullptr, "the volume mounts");
        auto root = call<std::shared_ptr<FSKit::FSItem>>("activate", [&](auto reply) {
            mounted_.volume()->activate({}, std::move(reply));
        });
        check(root.has_value(), "the volume activates");
        root_ = *root;
    }

    const std::shared_ptr<Volume>& volume() const { return mounted_.volume(); }
    const std::shared_ptr<FSKit::FSItem>& root() const { return root_; }

    /// Makes `responder` answer from now on (none: EIO).
    void answerWith(std::shared_ptr<Responder> responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }

private:
    std::shared_ptr<Responder> current() {
        std::lock_guard lock(mutex_);
        return responder_;
    }

    std::mutex mutex_;
    std::shared_ptr<Responder> responder_;
    ZKFSModule::Testing::StandaloneVolume mounted_;
    std::shared_ptr<FSKit::FSItem> root_;
};

Services* services = nullptr;

}  // namespace

// Defaults suited to a target whose coverage varies with thread timing; any
// flag given on the command line comes later and wins: no entropic
// scheduling and no leak check after every new input, whose bookkeeping grows
// with the noisy features and soon costs more than the runs themselves
// (leaks are still checked at exit); inputs of useful length from the start;
// a time limit per input well above `kCallLimit`.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    VornexFuzz::startWith(argc, argv,
                          {"-entropic=0", "-detect_leaks=0", "-len_control=0", "-max_len=1024", "-timeout=300"});
    services = new Services();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto scriptBytes = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
    FuzzedDataProvider script(scriptBytes.data(), scriptBytes.size());
    services->answerWith(std::make_shared<Responder>(input.ConsumeRemainingBytes<std::uint8_t>()));

    Context context{services->volume(), {services->root()}};
    const int count = script.ConsumeIntegralInRange(1, 8);
    for (int i = 0; i < count; ++i) {
        const Step step = script.PickValueInArray(steps);
        step(context, script);
    }

    // What this input found goes back, as the host gives up its items.
    services->answerWith(nullptr);
    std::set<FSKit::FSItem*> reclaimed{services->root().get()};
    for (const auto& item : context.items) {
        if (reclaimed.insert(item.get()).second) {
            (void)call<void>("reclaimItem", [&](auto reply) { context.volume->reclaimItem(item, std::move(reply)); });
        }
    }
    return 0;
}
