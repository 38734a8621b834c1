#include "Platform/XPC/Bundle.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "Platform/CodeSigning/ExecutableSections.h"

namespace XPC {

namespace {

constexpr std::size_t maximumPropertyListSize = 1 << 20;

// The string values of this program's information property list, read once
// and never destroyed (handlers on worker threads may read it at exit).
const std::map<std::string, std::string, std::less<>>& mainInfoStrings() {
    static const auto* strings = [] {
        auto* result = new std::map<std::string, std::string, std::less<>>;
        auto bytes = embeddedPropertyList("/proc/self/exe", EmbeddedPropertyList::information);
        if (!bytes || bytes->empty()) {
            return result;
        }
        plist_t root = nullptr;
        plist_from_memory(reinterpret_cast<const char*>(bytes->data()), static_cast<uint32_t>(bytes->size()), &root);
        if (!root) {
            return result;
        }
        if (plist_get_node_type(root) == PLIST_DICT) {
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(root, &iterator);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(root, iterator, &key, &value);
                if (!key) {
                    break;
                }
                if (value && plist_get_node_type(value) == PLIST_STRING) {
                    char* text = nullptr;
                    plist_get_string_val(value, &text);
                    if (text) {
                        result->emplace(key, text);
                        free(text);
                    }
                }
                free(key);
            }
            free(iterator);
        }
        plist_free(root);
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
    auto bytes = CodeSigning::readSection(fd,
                                          which == EmbeddedPropertyList::information
                                              ? CodeSigning::informationPropertyListSection
                                              : CodeSigning::launchPropertyListSection,
                                          maximumPropertyListSize);
    close(fd);
    return bytes;
}

}  // namespace XPC
