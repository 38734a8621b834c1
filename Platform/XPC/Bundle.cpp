#include "Platform/XPC/Bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "Platform/CodeSigning/ExecutableSections.h"
#include "Platform/Foundation/PropertyList.h"

namespace XPC {

namespace {

// The string values of this program's information property list, read once
// and never destroyed (handlers on worker threads may read it at exit).
const std::map<std::string, std::string, std::less<>>& mainInfoStrings() {
    static const auto* strings = [] {
        auto* result = new std::map<std::string, std::string, std::less<>>;
        const auto bytes = embeddedPropertyList("/proc/self/exe", EmbeddedPropertyList::information);
        if (!bytes) {
            return result;
        }
        try {
            for (const auto& [key, value] : Foundation::PropertyListValue::parse(*bytes).dictionary()) {
                try {
                    result->emplace(key, value.string());
                } catch (const Foundation::DecodingError&) {
                    // Only text values answer mainBundleInfoString.
                }
            }
        } catch (const Foundation::DecodingError&) {
            // Not a property list, or not a dictionary: no values.
        }
        return result;
    }();
    return *strings;
}

}  // namespace

std::optional<std::string> mainBundleInfoString(std::string_view key) {
    const auto& strings = mainInfoStrings();
    if (auto found = strings.find(key); found != strings.end()) {
        return found->second;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> embeddedPropertyList(const std::string& path, EmbeddedPropertyList which) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string_view section = CodeSigning::informationPropertyListSection;
    if (which == EmbeddedPropertyList::launch) {
        section = CodeSigning::launchPropertyListSection;
    } else if (which == EmbeddedPropertyList::entitlements) {
        section = CodeSigning::entitlementsPropertyListSection;
    }
    auto bytes = CodeSigning::readPropertyListSection(fd, section);
    close(fd);
    return bytes;
}

}  // namespace XPC
