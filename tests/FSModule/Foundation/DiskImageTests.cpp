// DiskImage against a stand-in tool: a shell script that records its
// arguments and where its standard descriptors lead, prints canned output and
// exits with a canned status.

#include "FSModule/Foundation/DiskImage.h"

#include "Platform/Concurrency/TaskGroup.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/Foundation/PropertyList.h"
#include "TaskErrors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Concurrency::Task;
using Foundation::DecodingError;
using Foundation::URL;
using ZKFoundation::DiskImage;

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Replaces the file's whole content. The temporary stream closes at the end of the statement, so
// the data is in place before the next tool run reads it.
void writeFile(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Where descriptor `fd` of this process leads, as the stand-in records it.
std::string descriptorTarget(int fd) {
    // A closed descriptor has no entry under /proc/self/fd, so reading its link fails. The word
    // returned then is the one the script writes in the same case, so the two sides compare as
    // plain strings.
    std::error_code error;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? "closed" : target.string();
}

// One attached image of a listing: its path and its entities' "dev-entry".
struct Listed {
    // Entries are full paths such as "/dev/disk4", while lookups are given the bare "disk4".
    std::string imagePath;
    std::vector<std::string> devEntries;
};

// The listing "info -plist" prints for `images`, with an unknown key in each
// record, which decoding ignores.
std::string listing(const std::vector<Listed>& images) {
    // Strings go into the XML unescaped, so paths and entries must not contain characters such as
    // & or <. No images gives an empty array under "images", which is still a valid listing.
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "<key>framework</key><string>1</string>\n<key>images</key>\n<array>\n";
    for (const Listed& image : images) {
        xml << "<dict><key>image-path</key><string>" << image.imagePath << "</string>"
            << "<key>writeable</key><true/><key>system-entities</key><array>";
        for (const std::string& entry : image.devEntries) {
            xml << "<dict><key>content-hint</key><string>none</string><key>dev-entry</key><string>" << entry
                << "</string></dict>";
        }
        xml << "</array></dict>\n";
    }
    xml << "</array>\n</dict>\n</plist>\n";
    return xml.str();
}

// The return type follows the operation, so one wrapper serves operations with a result and those
// without.
template <class Operation>
auto runBlocking(Operation operation) {
    return Concurrency::runBlocking(std::move(operation));
}

using VornexTest::errorOf;

// The four operations, for tables of failures.
using Operation = std::function<Task<void>()>;

// Drops the device, so that attaching fits the same Task<void> tables as create and detach; there
// only the error matters.
Operation attachOperation(URL image) {
    // The coroutine reads the image from the closure, so the Operation must outlive the task it
    // returns.
    return [image]() -> Task<void> {
        auto attaching = DiskImage::attach(image);
        (void)co_await std::move(attaching);
    };
}

// Turns a lookup into a Task<void> in the same way: the URL found, or its absence, is dropped and
// an exception still passes through.
Operation lookupOperation(std::string bsdName) {
    return [bsdName]() -> Task<void> {
        auto lookingUp = DiskImage::url(bsdName);
        (void)co_await std::move(lookingUp);
    };
}

// Gives each test a private directory holding the script and the files it shares with the test.
// The test writes "status" and "output", which stay in force for later runs until rewritten; the
// script writes "arguments" and "fd0" to "fd2", which the next run overwrites, so they must be
// checked before another operation starts.
class DiskImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the string must be writable and
        // afterwards holds the real path.
        std::string pattern = (fs::temp_directory_path() / "vornex-diskimage-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const fs::path tool = dir_ / "tool";
        // The directory is written into the script because the command line belongs to the
        // operation under test. Each argument is ended by a NUL, which no argument can contain, so
        // spaces and newlines survive. The links are read through $$, the shell's own process;
        // /proc/self would name the readlink child, whose output is the command substitution's
        // pipe.
        writeFile(tool, "#!/bin/sh\n"
                        "d='" + dir_.string() + "'\n"
                        "printf '%s\\0' \"$@\" > \"$d/arguments\"\n"
                        "for n in 0 1 2; do t=$(readlink \"/proc/$$/fd/$n\") || t=closed; echo \"$t\" > \"$d/fd$n\"; done\n"
                        "if [ -f \"$d/output\" ]; then cat \"$d/output\"; fi\n"
                        "exit \"$(cat \"$d/status\")\"\n");
        // Without the execute bit the launch itself would fail, as the launch failure test shows.
        fs::permissions(tool, fs::perms(0755));
        // The script reads this file on every run, so it must exist before the first operation.
        // Success is the default.
        setStatus(0);
        // The tool path is static state that outlasts the fixture, so the old one is kept for
        // TearDown to put back.
        previousTool_ = DiskImage::toolPath();
        DiskImage::setToolPath(tool.string());
    }

    void TearDown() override {
        DiskImage::setToolPath(previousTool_);
        fs::remove_all(dir_);
    }

    void setStatus(int status) const { writeFile(dir_ / "status", std::to_string(status) + "\n"); }
    // Until a test calls this there is no output file, and the script prints nothing.
    void setOutput(const std::string& output) const { writeFile(dir_ / "output", output); }

    // The arguments of the last run, after the executable.
    std::vector<std::string> arguments() const {
        // The NUL after the last argument does not yield an extra empty element: "detach\0disk4\0"
        // reads back as "detach" and "disk4".
        std::vector<std::string> result;
        std::istringstream stream(readFile(dir_ / "arguments"));
        for (std::string argument; std::getline(stream, argument, '\0');) {
            result.push_back(argument);
        }
        return result;
    }

    // Where the last run's descriptor `fd` led.
    std::string streamOf(int fd) const {
        // The script's echo ends the target with a newline, which must go before the text can
        // equal descriptorTarget's result.
        std::string target = readFile(dir_ / ("fd" + std::to_string(fd)));
        if (!target.empty() && target.back() == '\n') {
            target.pop_back();
        }
        return target;
    }

    fs::path dir_;
    std::string previousTool_;
};

// Runs the four operations in turn and checks the exact command line and where the tool's three
// standard descriptors led.
TEST_F(DiskImageTest, CommandLinesAndStandardOutput) {
    struct Case {
        const char* name;
        std::function<void()> operation;
        std::vector<std::string> arguments;
        // True for attach and the lookup, which take their result from what the tool prints. The
        // other two have no use for it, and their output is expected to go to /dev/null.
        bool outputOnPipe;
    };
    setOutput("/dev/disk4\n");
    const std::vector<Case> cases = {
        {"create", [] { runBlocking([] { return DiskImage::create(URL::fileURLWithPath("/images/volume.dmg"), 4096); }); },
         {"create", "-size", "4096", "-layout", "NONE", "/images/volume.dmg"}, false},
        {"attach", [] { runBlocking([] { return DiskImage::attach(URL::fileURLWithPath("/images/volume.dmg")); }); },
         {"attach", "-nomount", "/images/volume.dmg"}, true},
        {"detach", [] { runBlocking([] { return DiskImage::detach("disk4"); }); }, {"detach", "disk4"}, false},
        {"url(for:)", [] { runBlocking([] { return DiskImage::url("disk4"); }); }, {"info", "-plist"}, true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The lookup decodes the output as a property list, so the device line set above would
        // make it throw. An empty listing is enough, as its result is not checked here.
        if (std::string(testCase.name) == "url(for:)") {
            setOutput(listing({}));
        }
        testCase.operation();
        EXPECT_EQ(arguments(), testCase.arguments);
        if (testCase.outputOnPipe) {
            // Such a link reads "pipe:[number]" and the number differs from run to run, so the
            // prefix is compared.
            EXPECT_TRUE(streamOf(1).starts_with("pipe:")) << streamOf(1);
        } else {
            EXPECT_EQ(streamOf(1), "/dev/null");
        }
        // Input and error output must be inherited. They are compared with this process's own
        // descriptors, since the test runner decides where those lead.
        EXPECT_EQ(streamOf(0), descriptorTarget(0));
        EXPECT_EQ(streamOf(2), descriptorTarget(2));
    }
}

TEST_F(DiskImageTest, ImagePathsReachTheToolWithoutPercentEscapes) {
    // Pairs the path a URL is made from with the argument the tool must receive: "%20" arrives as
    // a space, and "%C3%A9" as the two bytes 0xC3 0xA9.
    const std::pair<std::string, std::string> cases[] = {
        {"/images/with%20space.dmg", "/images/with space.dmg"},
        {"/images/caf%C3%A9.dmg", "/images/caf\xC3\xA9.dmg"},
        {"/images/100%.dmg", "/images/100%.dmg"},    // not an escape: unchanged
        {"/images/%FF.dmg", "/images/%FF.dmg"},      // not UTF-8 once decoded: unchanged
    };
    setOutput("/dev/disk1\n");
    for (const auto& [path, passed] : cases) {
        const URL image = URL::fileURLWithPath(path);
        runBlocking([image] { return DiskImage::create(image, 4096); });
        // Create and attach both put the image path last on the command line, so back() picks it
        // out for either.
        EXPECT_EQ(arguments().back(), passed) << path;
        runBlocking([image] { return DiskImage::attach(image); });
        EXPECT_EQ(arguments().back(), passed) << path;
    }
}

TEST_F(DiskImageTest, NonZeroStatusesAreTheToolErrors) {
    const URL image = URL::fileURLWithPath("/images/volume.dmg");
    // The output is a usable device throughout, so the attach case shows that a status of 2
    // outweighs what was printed.
    setOutput("/dev/disk4\n");
    struct Case {
        int status;
        Operation operation;
        DiskImage::Error error;
    };
    // Two statuses for detach show that the number is carried into the error; 255 is the largest
    // exit status a process can report.
    const std::vector<Case> cases = {
        {1, [image] { return DiskImage::create(image, 4096); }, DiskImage::Error::createFailed(1)},
        {2, attachOperation(image), DiskImage::Error::attachFailed(2)},
        {1, [] { return DiskImage::detach("disk4"); }, DiskImage::Error::detachFailed(1)},
        {255, [] { return DiskImage::detach("disk4"); }, DiskImage::Error::detachFailed(255)},
    };
    for (const Case& testCase : cases) {
        setStatus(testCase.status);
        const auto error = errorOf<DiskImage::Error>(testCase.operation);
        // Stops the test if nothing was thrown, before the empty result would be dereferenced
        // below.
        ASSERT_TRUE(error) << testCase.status;
        EXPECT_EQ(*error, testCase.error) << error->what() << " " << testCase.status;
        // code() is the number of the error's case, not the tool's status: infoFailed(1), checked
        // further down, has code 4.
        EXPECT_EQ(error->code(), static_cast<int>(testCase.error.errorCase()));
    }
    EXPECT_EQ(DiskImage::Error::attachDeviceLookupFailed().code(), 3);
    EXPECT_EQ(DiskImage::Error::attachDeviceLookupFailed().status(), std::nullopt);

    // A failing listing is an error, whatever it printed: it says nothing
    // about whether the device is attached.
    setOutput(listing({{"/images/volume.dmg", {"/dev/disk4"}}}));
    // The listing does contain disk4, so a lookup that ignored the status would return a URL
    // instead of throwing.
    for (const int status : {1, 3}) {
        setStatus(status);
        EXPECT_EQ(errorOf<DiskImage::Error>(lookupOperation("disk4")), DiskImage::Error::infoFailed(status));
    }
    EXPECT_EQ(DiskImage::Error::infoFailed(1).code(), 4);
    EXPECT_STREQ(DiskImage::Error::infoFailed(1).what(), "DiskImage.Error.infoFailed");
}

TEST_F(DiskImageTest, AttachReturnsTheTrimmedOutputAsTheDevice) {
    // White space is stripped from the two ends and left alone inside, so the last case keeps its
    // middle newline. The stray byte 0xFF becomes EF BF BD, the UTF-8 form of the replacement
    // character U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/disk4\t\t\n", "/dev/disk4"},
        {"  \r\n/dev/disk5 \r\n", "/dev/disk5"},
        {"/dev/disk6\xFF\n", "/dev/disk6\xEF\xBF\xBD"},  // repaired, not refused
        {"/dev/disk7\n/dev/disk8\n", "/dev/disk7\n/dev/disk8"},  // taken as it is
    };
    const URL image = URL::fileURLWithPath("/images/volume.dmg");
    for (const auto& [output, device] : cases) {
        setOutput(output);
        EXPECT_EQ(runBlocking([image] { return DiskImage::attach(image); }), URL::fileURLWithPath(device));
    }
    setOutput("");
    EXPECT_EQ(errorOf<DiskImage::Error>(attachOperation(image)), DiskImage::Error::attachDeviceLookupFailed());
}

TEST_F(DiskImageTest, LookupMatchesTheDevEntryExactly) {
    // The near misses come first on purpose of the check: a prefix match for disk4 would stop at
    // disk4s1 in the first image. In four.dmg the match is the second entity, so looking at an
    // image's first entity would not do.
    setOutput(listing({
        {"/images/partitioned.dmg", {"/dev/disk4s1"}},
        {"/images/forty.dmg", {"/dev/disk40"}},
        {"/images/four.dmg", {"/dev/disk3", "/dev/disk4"}},
        {"/images/again.dmg", {"/dev/disk4"}},
    }));
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"disk4", "/images/four.dmg"},   // not disk4s1 nor disk40; the first of two matches
        {"disk40", "/images/forty.dmg"},
        {"disk4s1", "/images/partitioned.dmg"},
        {"disk3", "/images/four.dmg"},
        {"disk5", std::nullopt},
        {"disk", std::nullopt},
    };
    for (const auto& [name, image] : cases) {
        // Returns the path of the image that owns the entry, not the device, and nullopt when no
        // entry is equal to the name under /dev.
        const auto found = runBlocking([bsdName = name] { return DiskImage::url(bsdName); });
        EXPECT_EQ(found, image ? std::optional(URL::fileURLWithPath(*image)) : std::nullopt) << name;
    }
    // A listing without images is an ordinary answer: the device is not attached, and nothing is
    // thrown.
    setOutput(listing({}));
    EXPECT_EQ(runBlocking([] { return DiskImage::url("disk4"); }), std::nullopt);
    setOutput("");
    EXPECT_EQ(runBlocking([] { return DiskImage::url("disk4"); }), std::nullopt);
}

TEST_F(DiskImageTest, LookupThrowsWhenTheListingCannotBeDecoded) {
    const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    // The first three cases each lack a required key, at the level of an entity, an image and the
    // root, and the error names that key. The next two have the wrong type, an integer for a
    // string and an array for the root dictionary. The last is not a property list at all.
    const std::pair<std::string, DecodingError> cases[] = {
        {header + "<dict><key>images</key><array><dict><key>image-path</key><string>/i.dmg</string>"
                  "<key>system-entities</key><array><dict/></array></dict></array></dict></plist>",
         DecodingError::keyNotFound("dev-entry")},
        {header + "<dict><key>images</key><array><dict><key>system-entities</key><array/></dict></array>"
                  "</dict></plist>",
         DecodingError::keyNotFound("image-path")},
        {header + "<dict><key>image</key><array/></dict></plist>", DecodingError::keyNotFound("images")},
        {header + "<dict><key>images</key><array><dict><key>image-path</key><integer>1</integer>"
                  "<key>system-entities</key><array/></dict></array></dict></plist>",
         DecodingError::typeMismatch()},
        {header + "<array/></plist>", DecodingError::typeMismatch()},
        {"/dev/disk4 is not a property list\n", DecodingError::dataCorrupted()},
    };
    for (const auto& [output, expected] : cases) {
        // The status stays 0 from SetUp, so the error comes from decoding and not from the tool.
        setOutput(output);
        EXPECT_EQ(errorOf<DecodingError>(lookupOperation("disk4")), expected) << output;
    }
}

TEST_F(DiskImageTest, LargeListingsAreReadWhileTheToolRuns) {
    // Far more than a pipe holds: a tool whose output is read only after it
    // ends would never end. Several lookups at once share nothing.
    std::vector<Listed> images;
    // A record takes about 250 bytes, so 8000 of them make about 2 MB, against the 64 KiB a Linux
    // pipe holds by default.
    for (int index = 0; index < 8000; ++index) {
        images.push_back({"/images/volume-" + std::to_string(index) + ".dmg", {"/dev/disk" + std::to_string(index)}});
    }
    const std::string output = listing(images);
    ASSERT_GT(output.size(), 1u << 20);
    setOutput(output);
    const auto found = runBlocking([]() -> Task<std::vector<std::optional<URL>>> {
        co_return co_await Concurrency::withTaskGroup<std::optional<URL>>(
            [](auto& group) -> Task<std::vector<std::optional<URL>>> {
                // The four runs overwrite the same argument and descriptor files, so this test
                // reads none of them.
                for (int index = 0; index < 4; ++index) {
                    group.addTask([] { return DiskImage::url("disk7999"); });
                }
                std::vector<std::optional<URL>> results;
                for (int done = 0; done < 4; ++done) {
                    // next() gives an optional around the lookup's own optional. Four tasks were
                    // added and four are awaited, so the outer one is filled; results come in
                    // order of completion, which is harmless as all four look up the same name.
                    results.push_back(*co_await group.next());
                }
                co_return results;
            });
    });
    for (const auto& url : found) {
        // The device looked up is in the last record, so a listing cut short would not produce
        // this URL.
        EXPECT_EQ(url, URL::fileURLWithPath("/images/volume-7999.dmg"));
    }
}

TEST_F(DiskImageTest, LaunchFailuresPassThroughUnchanged) {
    const fs::path notExecutable = dir_ / "not-executable";
    writeFile(notExecutable, "#!/bin/sh\n");
    // With no execute bit set for anyone, Linux refuses to run the file with EACCES, even for
    // root.
    fs::permissions(notExecutable, fs::perms(0644));
    const URL image = URL::fileURLWithPath("/images/volume.dmg");
    const std::vector<Operation> operations = {
        [image] { return DiskImage::create(image, 4096); },
        attachOperation(image),
        [] { return DiskImage::detach("disk4"); },
        lookupOperation("disk4"),
    };
    // A tool that never starts has no exit status, so the system's error must arrive as a
    // POSIXError and not as one of the DiskImage errors.
    for (const auto& [tool, code] : {std::pair {dir_ / "missing", ENOENT}, std::pair {notExecutable, EACCES}}) {
        DiskImage::setToolPath(tool.string());
        for (const auto& operation : operations) {
            EXPECT_EQ(errorOf<Foundation::POSIXError>(operation), Foundation::POSIXError(code)) << tool;
        }
    }
}

TEST_F(DiskImageTest, NoDescriptorOutlivesAnOperation) {
    auto openDescriptors = [] {
        // Listing the directory opens a descriptor of its own, which is counted as well. It adds
        // one to both counts, so their comparison still holds.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const URL image = URL::fileURLWithPath("/images/volume.dmg");
    // One successful run of the four operations, with the output changed before the lookup because
    // that needs a listing.
    auto everything = [&] {
        setOutput("/dev/disk4\n");
        runBlocking([image] { return DiskImage::create(image, 4096); });
        runBlocking([image] { return DiskImage::attach(image); });
        runBlocking([] { return DiskImage::detach("disk4"); });
        setOutput(listing({{"/images/volume.dmg", {"/dev/disk4"}}}));
        runBlocking([] { return DiskImage::url("disk4"); });
    };
    everything();  // whatever is set up once
    const auto before = openDescriptors();
    // Repeating makes a leak plain: one descriptor lost per round would leave the count five
    // higher.
    for (int round = 0; round < 5; ++round) {
        everything();
    }
    const std::string tool = DiskImage::toolPath();
    DiskImage::setToolPath((dir_ / "missing").string());
    // A failed launch must clean up too. Attach reads from a pipe and create sends output to
    // /dev/null, so both arrangements are tried.
    EXPECT_TRUE(errorOf<Foundation::POSIXError>(attachOperation(image)));
    EXPECT_TRUE(errorOf<Foundation::POSIXError>([image] { return DiskImage::create(image, 4096); }));
    DiskImage::setToolPath(tool);
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
