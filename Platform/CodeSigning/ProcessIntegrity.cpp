#include "Platform/CodeSigning/ProcessIntegrity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "Platform/CodeSigning/Identity.h"

namespace CodeSigning {

namespace {

// Bounds on what is read from /proc; a process beyond them is not admitted.
constexpr std::size_t statusLimit = 64 * 1024;
constexpr std::size_t environmentLimit = 8 * 1024 * 1024;
constexpr std::size_t mapsLimit = 32 * 1024 * 1024;

bool isNumber(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

template <class T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// "TracerPid:\t0" in the status of every task of the process.
bool isTraced(const PeerProcess& process) {
    const int tasks = openat(process.directory(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        return true;
    }
    DIR* directory = fdopendir(tasks);
    if (!directory) {
        close(tasks);
        return true;
    }
    bool traced = false;
    bool sawTask = false;
    while (const dirent* entry = readdir(directory)) {
        if (!isNumber(entry->d_name)) {
            continue;
        }
        const Descriptor file(openat(tasks, (std::string(entry->d_name) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            if (errno == ENOENT || errno == ESRCH) {
                continue;  // a thread that has exited
            }
            traced = true;
            break;
        }
        const auto status = readAll(file.get(), statusLimit);
        if (!status) {
            traced = true;
            break;
        }
        constexpr std::string_view key = "\nTracerPid:";
        const std::size_t found = status->find(key);
        if (found == std::string::npos) {
            traced = true;
            break;
        }
        std::string_view value = std::string_view(*status).substr(found + key.size());
        value = value.substr(0, value.find('\n'));
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        if (value != "0") {
            traced = true;
            break;
        }
        sawTask = true;
    }
    closedir(directory);
    return traced || !sawTask;
}

bool hasLoaderInjection(const PeerProcess& process) {
    const auto environment = process.read("environ", environmentLimit);
    if (!environment) {
        return true;
    }
    std::string_view rest = *environment;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        if (isLoaderInjection(rest.substr(0, end))) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return false;
}

// One line of /proc/PID/maps: "start-end perms offset major:minor inode path".
struct Mapping {
    std::string_view range;
    std::string_view permissions;
    unsigned major = 0;
    unsigned minor = 0;
    std::uint64_t inode = 0;
    std::string_view path;
};

std::optional<Mapping> parseMapping(std::string_view line) {
    Mapping mapping;
    std::string_view fields[5];
    for (auto& field : fields) {
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        const std::size_t end = std::min(line.find(' '), line.size());
        field = line.substr(0, end);
        line.remove_prefix(end);
    }
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    mapping.range = fields[0];
    mapping.permissions = fields[1];
    mapping.path = line;
    const std::size_t colon = fields[3].find(':');
    if (mapping.permissions.size() != 4 || colon == std::string_view::npos ||
        !parseNumber(fields[3].substr(0, colon), mapping.major, 16) ||
        !parseNumber(fields[3].substr(colon + 1), mapping.minor, 16) || !parseNumber(fields[4], mapping.inode)) {
        return std::nullopt;
    }
    return mapping;
}

// The file behind an executable mapping must be anchored. It is looked at
// through map_files where this process may (that names the mapped file
// itself, in whatever mount namespace the peer lives), otherwise by its path;
// either way it must be the device and inode that the mapping names.
bool isAnchoredMapping(const PeerProcess& process, const Mapping& mapping) {
    if (mapping.inode == 0) {
        return mapping.path == "[vdso]" || mapping.path == "[vsyscall]";
    }
    struct stat status {};
    const std::string mapped = "map_files/" + std::string(mapping.range);
    if (fstatat(process.directory(), mapped.c_str(), &status, 0) != 0) {
        if ((errno != EPERM && errno != EACCES) || mapping.path.empty() || mapping.path.front() != '/' ||
            mapping.path.ends_with(" (deleted)") || stat(std::string(mapping.path).c_str(), &status) != 0) {
            return false;
        }
    }
    return major(status.st_dev) == mapping.major && minor(status.st_dev) == mapping.minor &&
           status.st_ino == mapping.inode && isAnchoredFile(status);
}

bool mapsOnlyAnchoredCode(const PeerProcess& process) {
    const auto maps = process.read("maps", mapsLimit);
    if (!maps || maps->empty()) {
        return false;
    }
    std::string_view rest = *maps;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const auto mapping = parseMapping(rest.substr(0, end));
        if (!mapping) {
            return false;
        }
        if (mapping->permissions[2] == 'x' && !isAnchoredMapping(process, *mapping)) {
            return false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return true;
}

}  // namespace

bool isLoaderInjection(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return name.starts_with("LD_") || name == "GCONV_PATH" || name == "GLIBC_TUNABLES";
}

bool runsOnlyAnchoredCode(const PeerProcess& process) {
    return !isTraced(process) && !hasLoaderInjection(process) && mapsOnlyAnchoredCode(process);
}

}  // namespace CodeSigning
