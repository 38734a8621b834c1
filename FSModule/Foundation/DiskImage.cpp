#include "FSModule/Foundation/DiskImage.h"

#include <memory>
#include <utility>
#include <vector>

#include "FSModule/Foundation/Concurrency/Protected.h"
#include "FSModule/Foundation/Extensions/Foundation/Process.h"
#include "Platform/Concurrency/Continuation.h"
#include "Platform/Concurrency/Result.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/DiskImageTool/DevicePath.h"
#include "Platform/DiskImageTool/ToolPath.h"
#include "Platform/Foundation/FileHandle.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/Text.h"

namespace ZKFoundation {

using Concurrency::Task;
using Foundation::Data;
using Foundation::FileHandle;
using Foundation::URL;

// Every awaited task or continuation here is made in a statement of its own
// and then awaited: g++ 12 mishandles call arguments that have destructors
// (lambdas with captures, strings, shared pointers) inside a co_await
// expression, destroying them twice once the task resumes on another thread.

namespace {

// The records of "info -plist" that the lookup reads; every key is required,
// others are ignored.
struct SystemEntity {
    std::string devEntry;  // "dev-entry"
};

struct Image {
    std::string imagePath;                    // "image-path"
    std::vector<SystemEntity> systemEntities;  // "system-entities"
};

struct Info {
    std::vector<Image> images;  // "images"
};

Info decodeInfo(const Data& data) {
    const auto root = Foundation::PropertyListValue::parse(data);
    Info info;
    for (const auto& imageValue : root["images"].array()) {
        Image image;
        image.imagePath = imageValue["image-path"].string();
        for (const auto& entityValue : imageValue["system-entities"].array()) {
            image.systemEntities.push_back({entityValue["dev-entry"].string()});
        }
        info.images.push_back(std::move(image));
    }
    return info;
}

Protected<std::string>& toolPathSetting() {
    static Protected<std::string> setting {std::string(DiskImageTool::toolPath)};
    return setting;
}

std::string toolArgument(const URL& url) {
    return Foundation::removingPercentEncoding(url.path()).value_or(url.path());
}

std::shared_ptr<Foundation::Process> makeProcess(std::vector<std::string> arguments) {
    auto process = Foundation::Process::create();
    process->setExecutableURL(URL::fileURLWithPath(DiskImage::toolPath()));
    process->setArguments(std::move(arguments));
    return process;
}

// Closes a handle this operation opened when the operation ends, rather than
// when the process object lets go of it (after its termination handler, on
// another thread), so no descriptor outlives the call.
class CloseOnExit {
public:
    explicit CloseOnExit(std::shared_ptr<FileHandle> handle) : handle_(std::move(handle)) {}
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;
    ~CloseOnExit() { handle_->close(); }

private:
    std::shared_ptr<FileHandle> handle_;
};

Task<std::int32_t> runDiscardingOutput(std::vector<std::string> arguments) {
    auto process = makeProcess(std::move(arguments));
    auto nullDevice = FileHandle::forWritingTo(URL::fileURLWithPath("/dev/null"));
    const CloseOnExit closeNullDevice(nullDevice);
    process->setStandardOutput(nullDevice);
    auto running = run(process);
    const std::int32_t status = co_await std::move(running);
    co_return status;
}

Task<std::optional<Data>> readToEnd(std::shared_ptr<FileHandle> handle) {
    auto startReading = [handle](Concurrency::CheckedContinuation<std::optional<Data>> continuation) {
        try {
            handle->readToEndInBackground([continuation](std::optional<Data> data, std::exception_ptr error) {
                if (error) {
                    continuation.resume(error);
                } else {
                    continuation.resume(std::move(data));
                }
            });
        } catch (...) {
            // Nobody will read: let a child that writes fail instead of
            // blocking on a full pipe for ever.
            handle->close();
            continuation.resume(std::current_exception());
        }
    };
    auto read = Concurrency::withCheckedThrowingContinuation<std::optional<Data>>(std::move(startReading));
    std::optional<Data> data = co_await std::move(read);
    co_return data;
}

struct ToolOutput {
    std::int32_t status;
    Concurrency::Result<std::optional<Data>> output;  // what the tool printed, or the read error
};

// Runs the tool with its standard output on a pipe that is read while the
// tool runs: a listing larger than the pipe's buffer must not stall it.
Task<ToolOutput> runCollectingOutput(std::vector<std::string> arguments) {
    auto process = makeProcess(std::move(arguments));
    auto pipe = Foundation::Pipe::create();
    // Every path below waits for the read to end before the reading end closes.
    const CloseOnExit closeReadingEnd(pipe->fileHandleForReading());
    process->setStandardOutput(pipe);
    auto reading = Concurrency::spawn([handle = pipe->fileHandleForReading()] { return readToEnd(handle); });
    std::exception_ptr launchError;
    std::int32_t status = 0;
    try {
        auto running = run(process);
        status = co_await std::move(running);
    } catch (...) {
        launchError = std::current_exception();
    }
    if (launchError) {
        // Without a child nobody else closes the writing end; the read ends here.
        pipe->fileHandleForWriting()->close();
        (void)co_await reading.result();
        std::rethrow_exception(launchError);
    }
    auto output = co_await reading.result();
    co_return ToolOutput {status, std::move(output)};
}

}  // namespace

const char* DiskImage::Error::what() const noexcept {
    switch (case_) {
    case Case::createFailed:
        return "DiskImage.Error.createFailed";
    case Case::attachFailed:
        return "DiskImage.Error.attachFailed";
    case Case::detachFailed:
        return "DiskImage.Error.detachFailed";
    case Case::attachDeviceLookupFailed:
        return "DiskImage.Error.attachDeviceLookupFailed";
    case Case::infoFailed:
        return "DiskImage.Error.infoFailed";
    }
    return "DiskImage.Error";
}

Task<void> DiskImage::create(URL url, std::int64_t size) {
    auto running = runDiscardingOutput({"create", "-size", std::to_string(size), "-layout", "NONE", toolArgument(url)});
    const std::int32_t status = co_await std::move(running);
    if (status != 0) {
        throw Error::createFailed(status);
    }
}

Task<URL> DiskImage::attach(URL url) {
    auto running = runCollectingOutput({"attach", "-nomount", toolArgument(url)});
    ToolOutput result = co_await std::move(running);
    if (result.status != 0) {
        throw Error::attachFailed(result.status);
    }
    const std::optional<Data> data = std::move(result.output).get();
    if (!data) {
        throw Error::attachDeviceLookupFailed();
    }
    co_return URL::fileURLWithPath(Foundation::trimmingWhitespaceAndNewlines(Foundation::decodingUTF8(*data)));
}

Task<void> DiskImage::detach(std::string bsdName) {
    auto running = runDiscardingOutput({"detach", std::move(bsdName)});
    const std::int32_t status = co_await std::move(running);
    if (status != 0) {
        throw Error::detachFailed(status);
    }
}

Task<void> DiskImage::detach(std::string bsdName, URL image) {
    auto running = runDiscardingOutput({"detach", "-image", toolArgument(image), std::move(bsdName)});
    const std::int32_t status = co_await std::move(running);
    if (status != 0) {
        throw Error::detachFailed(status);
    }
}

Task<std::optional<URL>> DiskImage::url(std::string bsdName) {
    auto running = runCollectingOutput({"info", "-plist"});
    ToolOutput result = co_await std::move(running);
    if (result.status != 0) {
        throw Error::infoFailed(result.status);
    }
    const std::optional<Data> data = std::move(result.output).get();
    if (!data) {
        co_return std::nullopt;
    }
    const Info info = decodeInfo(*data);
    const std::string devEntry = DiskImageTool::devicePath(DiskImageTool::deviceDirectoryPath(), bsdName);
    for (const Image& image : info.images) {
        for (const SystemEntity& entity : image.systemEntities) {
            if (entity.devEntry == devEntry) {
                co_return URL::fileURLWithPath(image.imagePath);
            }
        }
    }
    co_return std::nullopt;
}

std::string DiskImage::toolPath() {
    return toolPathSetting().withLock([](const std::string& path) { return path; });
}

void DiskImage::setToolPath(std::string path) {
    toolPathSetting().withLock([&](std::string& setting) { setting = std::move(path); });
}

}  // namespace ZKFoundation
