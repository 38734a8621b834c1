// Opening and closing items on a volume mounted in this process: one FUSE
// handle per item, counted across opens, released by the last close.

#include <gtest/gtest.h>

#include "Platform/Logging/CapturingSink.h"
#include "VolumeFixture.h"

namespace ZKFSModule {
namespace {

using FSKit::FSVolumeOpenModes;
using Testing::hostError;
using Testing::replyError;
using Vornex::Testing::Bytes;
using namespace ZKChannel;

// Default-constructed, so no mode is set. As the second argument of a close it means that nothing
// stays open, and the log prints it as "-".
const FSVolumeOpenModes none;
const FSVolumeOpenModes readOnly = FSVolumeOpenModes::read;
const FSVolumeOpenModes writeOnly = FSVolumeOpenModes::write;
const FSVolumeOpenModes readWrite = FSVolumeOpenModes::read | FSVolumeOpenModes::write;

/// Shows text arguments of log lines while it lives.
struct PrivateData {
    PrivateData() { Logging::setPrivateDataEnabled(true); }
    // Sets the flag to false whatever it was before, so two instances must not overlap: the first
    // to end would switch it off for the other as well.
    ~PrivateData() { Logging::setPrivateDataEnabled(false); }
};

class VolumeOpenClose : public Testing::VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        // The octal modes carry the type bits that decide how an open is treated: 0100000 is a
        // regular file, 040000 a directory, 0120000 a symbolic link and 010000 a FIFO. The node
        // numbers 4 and 8 come back in the tests, in expected request headers and scripted
        // answers.
        fileSystem().add(1, "file", 4, {.mode = 0100644});
        fileSystem().add(1, "directory", 6, {.mode = 040755});
        fileSystem().add(1, "link", 8, {.mode = 0120777});
        fileSystem().add(1, "fifo", 10, {.mode = 010644});
        fileSystem().setAttributes(1, {.mode = 040755});
    }

    std::string open(std::shared_ptr<FSKit::FSItem> item, FSVolumeOpenModes modes) {
        return failureOf([&]() { return volume().openItem(item, modes); });
    }
    // `keeping` names the modes that stay open after the close, not the ones given up. After a
    // read and a write open, closing with `readOnly` drops one open, and closing with `none` asks
    // for the release.
    std::string close(std::shared_ptr<FSKit::FSItem> item, FSVolumeOpenModes keeping) {
        return failureOf([&]() { return volume().closeItem(item, keeping); });
    }
    /// Looks `name` up and takes its FUSE_LOOKUP.
    std::shared_ptr<Item> item(const char* name) {
        auto found = lookup(name);
        next();
        return found;
    }
};

// The count runs 1, 2, 1 and then the release. Only the first open and the last close reach the
// FUSE side; the two calls between them change nothing but the count.
TEST_F(VolumeOpenClose, OpensShareOneHandleThatTheLastCloseReleases) {
    PrivateData privateData;
    Logging::CapturingSink log;
    auto file = item("file");

    EXPECT_EQ(open(file, readOnly), "");
    const auto opened = next();
    EXPECT_EQ(opened.opcode(), FUSE_OPEN.rawValue);
    EXPECT_EQ(opened.header.nodeid, 4u);
    EXPECT_EQ(opened.body.size(), sizeof(fuse_open_in));
    EXPECT_EQ(opened.record<fuse_open_in>().flags, 0u);
    // Held in a local because the last close clears `file->fh()`, while the release request is
    // still compared with this descriptor afterwards.
    const auto handle = file->fh();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->modes, readOnly);
    EXPECT_EQ(handle->flags, 0u);
    EXPECT_EQ(handle->count, 1);

    EXPECT_EQ(open(file, writeOnly), "");
    EXPECT_EQ(file->fh(), handle) << "no second open request, the same handle";
    EXPECT_EQ(handle->count, 2);
    EXPECT_EQ(close(file, readOnly), "");
    EXPECT_EQ(handle->count, 1);
    expectNothingSent();

    EXPECT_EQ(close(file, none), "");
    const auto released = next();
    EXPECT_EQ(released.opcode(), FUSE_RELEASE.rawValue);
    EXPECT_EQ(released.header.nodeid, 4u);
    EXPECT_EQ(released.record<fuse_release_in>().fh, handle->fileDescriptor);
    // The release repeats the flags of the open that made the handle. That was the read-only one,
    // so they are 0 although a write-only open joined it later.
    EXPECT_EQ(released.record<fuse_release_in>().flags, 0u);
    EXPECT_EQ(released.record<fuse_release_in>().release_flags, 0u);
    EXPECT_EQ(released.record<fuse_release_in>().lock_owner, 0u);
    EXPECT_FALSE(file->fh());
    EXPECT_EQ(fileSystem().openHandles(), 0u);

    // The close lines show the modes kept: the first close prints "r" because reading stays open,
    // the last prints "-". The names appear as text because `privateData` is alive.
    for (const char* line : {"open name=\"file\" modes=r", "open name=\"file\" modes=w", "close name=\"file\" modes=r",
                             "close name=\"file\" modes=-"}) {
        EXPECT_TRUE(log.contains(Logging::Level::info, line)) << line;
    }
}

// For a regular file the flags are the POSIX access modes: 0 for read, 1 for write, 2 for both. A
// link adds 0x200000, so read and write give 0x200000 + 2 = 0x200002. Directories get 0 even when
// opened for writing, and use their own pair of opcodes. Without a read or write mode the flags
// are 0 too.
TEST_F(VolumeOpenClose, OpenFlagsFollowTheTypeAndModesAndTheModesShowInTheLog) {
    PrivateData privateData;
    struct Case {
        const char* name;  // nullptr: the root
        FSVolumeOpenModes modes;
        std::uint32_t open;
        std::uint32_t flags;
        std::uint32_t release;
        const char* line;
    };
    const Case cases[] = {
        {"file", readOnly, FUSE_OPEN.rawValue, 0, FUSE_RELEASE.rawValue, "open name=\"file\" modes=r"},
        {"file", writeOnly, FUSE_OPEN.rawValue, 1, FUSE_RELEASE.rawValue, "open name=\"file\" modes=w"},
        {"file", readWrite, FUSE_OPEN.rawValue, 2, FUSE_RELEASE.rawValue, "open name=\"file\" modes=rw"},
        {"file", none, FUSE_OPEN.rawValue, 0, FUSE_RELEASE.rawValue, "open name=\"file\" modes=-"},
        {"file", FSVolumeOpenModes(4), FUSE_OPEN.rawValue, 0, FUSE_RELEASE.rawValue, "open name=\"file\" modes=?"},
        {"link", readOnly, FUSE_OPEN.rawValue, 0x200000, FUSE_RELEASE.rawValue, "open name=\"link\" modes=r"},
        {"link", readWrite, FUSE_OPEN.rawValue, 0x200002, FUSE_RELEASE.rawValue, "open name=\"link\" modes=rw"},
        {"directory", writeOnly, FUSE_OPENDIR.rawValue, 0, FUSE_RELEASEDIR.rawValue,
         "open name=\"directory\" modes=w"},
        {nullptr, readOnly, FUSE_OPENDIR.rawValue, 0, FUSE_RELEASEDIR.rawValue, "open name=<n/a> modes=r"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.line);
        // A new sink for each case, so that a line logged by an earlier case can't satisfy the
        // check.
        Logging::CapturingSink log;
        std::shared_ptr<FSKit::FSItem> target = each.name ? item(each.name) : root_;
        if (!each.name) {
            // The root's type is known once its attributes are.
            EXPECT_EQ(failureOf([&]() { return volume().attributes(nullptr, root_); }), "");
            // Takes the attributes request, so that the next one read is the open.
            next();
        }
        EXPECT_EQ(open(target, each.modes), "");
        const auto opened = next();
        EXPECT_EQ(opened.opcode(), each.open);
        EXPECT_EQ(opened.record<fuse_open_in>().flags, each.flags);
        EXPECT_EQ(opened.record<fuse_open_in>().unused, 0u);
        EXPECT_TRUE(log.contains(Logging::Level::info, each.line));

        // Closing also prepares the next case: several cases open "file", and with a handle left
        // over the next open would raise the count instead of sending a request.
        EXPECT_EQ(close(target, none), "");
        const auto released = next();
        EXPECT_EQ(released.opcode(), each.release);
        EXPECT_EQ(released.record<fuse_release_in>().flags, each.flags);
    }
}

// The failing close still uses up one open: the count goes from 2 to 1 and no release is sent. A
// second close with `none` then finds a single open left and releases the handle normally.
TEST_F(VolumeOpenClose, ACompleteCloseWhileOpensRemainFailsAndKeepsTheHandle) {
    Logging::CapturingSink log;
    auto file = item("file");
    EXPECT_EQ(open(file, readOnly), "");
    EXPECT_EQ(open(file, readOnly), "");
    // One request for two opens, since the second open reuses the handle.
    next();

    EXPECT_EQ(close(file, none), hostError(EIO));
    EXPECT_TRUE(log.contains(Logging::Level::error, "Mismatch of open and close calls"));
    ASSERT_TRUE(file->fh());
    EXPECT_EQ(file->fh()->count, 1);
    expectNothingSent();

    EXPECT_EQ(close(file, none), "");
    EXPECT_EQ(next().opcode(), FUSE_RELEASE.rawValue);
    EXPECT_FALSE(file->fh());
}

TEST_F(VolumeOpenClose, WhatSendsNothing) {
    auto file = item("file");
    auto fifo = item("fifo");
    EXPECT_EQ(close(file, none), "") << "an item never opened";
    // A FIFO is neither file, directory nor link, so both calls are refused before a request is
    // sent.
    EXPECT_EQ(open(fifo, readOnly), hostError(EPERM));
    EXPECT_EQ(close(fifo, none), hostError(EPERM));
    // This item was made by the test and not by a lookup on the volume; it is answered with EIO
    // instead of EPERM.
    EXPECT_EQ(open(std::make_shared<Testing::ForeignItem>(), readOnly), hostError(EIO));
    EXPECT_EQ(close(std::make_shared<Testing::ForeignItem>(), none), hostError(EIO));
    EXPECT_FALSE(fifo->fh());
    expectNothingSent();
}

TEST_F(VolumeOpenClose, AFailedOpenStoresNoHandle) {
    // The last argument ties the answer to a node, which keeps the two scripted FUSE_OPEN answers
    // apart: 4 is "file", 8 is "link". Errors are given negated, as in a FUSE reply.
    fileSystem().scriptNext(FUSE_OPEN.rawValue, {}, -EACCES, 4);
    // A successful answer one byte too short for its record, so the open fails while decoding it
    // and not because of an error code.
    fileSystem().scriptNext(FUSE_OPEN.rawValue, Bytes(sizeof(fuse_open_out) - 1), 0, 8);
    auto file = item("file");
    auto link = item("link");
    EXPECT_EQ(open(file, readOnly), replyError(EACCES));
    EXPECT_EQ(open(link, readOnly), "other insufficientData");
    EXPECT_FALSE(file->fh());
    EXPECT_FALSE(link->fh());
}

class VolumeOpenCloseWithFailingRelease : public VolumeOpenClose {
protected:
    Testing::MountedVolume::Settings settings() override {
        Testing::MountedVolume::Settings settings;
        settings.failRelease = true;
        return settings;
    }
};

// A failed release reports its error but leaves the handle on the item with a count of 0. The next
// open takes that handle up again, 0 to 1, without a request, and so keeps flags 2 from the
// read-write open although it asks for reading alone.
TEST_F(VolumeOpenCloseWithFailingRelease, TheHandleOfAFailedReleaseIsReusedByTheNextOpen) {
    auto file = item("file");
    EXPECT_EQ(open(file, readWrite), "");
    next();
    const auto handle = file->fh();

    EXPECT_EQ(close(file, none), replyError(EIO));
    EXPECT_EQ(next().opcode(), FUSE_RELEASE.rawValue);
    ASSERT_EQ(file->fh(), handle);
    EXPECT_EQ(handle->count, 0);

    EXPECT_EQ(open(file, readOnly), "");
    EXPECT_EQ(file->fh(), handle);
    EXPECT_EQ(handle->count, 1);
    EXPECT_EQ(handle->flags, 2u) << "the flags of the open that made it";
    expectNothingSent();
}

}  // namespace
}  // namespace ZKFSModule
