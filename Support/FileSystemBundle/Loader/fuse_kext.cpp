/*
 * Finds, loads, checks, unloads and sets up the FUSE kernel extension. The system version picks
 * the bundle's directory, and fuse_kext_load hands that path to the kext manager. Checking and
 * unloading walk the list of loaded kexts and match identifiers, while version and settings go
 * through sysctls, which answer only when the extension is present. Functions returning int give 0
 * for success and mostly errno values otherwise.
 */
#include "Support/FileSystemBundle/Loader/fuse_kext.h"

#include "Platform/Darwin/Darwin.h"

#include <plist/plist.h>

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// On success the caller owns *version and releases it with free; on failure it stays null. Every
// failure, from a missing file to a value of the wrong type, is ENOENT.
int fuse_system_get_version(char **version) {
    *version = nullptr;
    plist_t root = Darwin::copyPropertyList(FUSE_SYSTEM_VERSION_PATH);
    if (root == nullptr) return ENOENT;
    int result = ENOENT;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, "ProductVersion");
        if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
            // This allocates a copy, so the text outlives the plist_free below; node belongs to
            // root and is not freed separately.
            plist_get_string_val(node, version);
            if (*version != nullptr) result = 0;
        }
    }
    plist_free(root);
    return result;
}

int fuse_kext_get_path(char **path) {
    *path = nullptr;
    char *version = nullptr;
    if (fuse_system_get_version(&version) != 0) return ENOENT;

    // "major.minor[.patch]"; a missing part counts as 0.
    int major = 0;
    int minor = 0;
    if (version[0] != '\0') {
        major = std::atoi(version);
        // atoi stops at the first character that is not a digit, so "10.15.7" gives 10 and 15.
        if (const char *dot = std::strchr(version, '.')) minor = std::atoi(dot + 1);
    }
    std::free(version);

    char *formatted = nullptr;
    // From 11 on the major number alone names the directory: "13.4" leads to 13, "10.15.7" to
    // 10.15.
    int length = major >= 11
                     ? asprintf(&formatted, "%s/%d/%s", FUSE_KEXT_BASE_DIRECTORY, major, FUSE_KEXT_BUNDLE_NAME)
                     : asprintf(&formatted, "%s/%d.%d/%s", FUSE_KEXT_BASE_DIRECTORY, major, minor,
                                FUSE_KEXT_BUNDLE_NAME);
    // A failed asprintf leaves formatted undefined, so it must not be freed here.
    if (length < 0) return errno ? errno : ENOMEM;

    // Only this check goes through Darwin::rootPath; the caller gets the path without it, and must
    // free it.
    if (faccessat(AT_FDCWD, Darwin::rootPath(formatted).c_str(), F_OK, AT_EACCESS) != 0) {
        std::free(formatted);
        return ENOENT;
    }
    *path = formatted;
    return 0;
}

bool fuse_kext_is_bundle_identifier(const char *identifier) {
    if (identifier == nullptr) return false;
    return std::strcmp(identifier, FUSE_KEXT_BUNDLE_IDENTIFIER) == 0 ||
           std::strncmp(identifier, FUSE_KEXT_BUNDLE_IDENTIFIER_PREFIX,
                        std::strlen(FUSE_KEXT_BUNDLE_IDENTIFIER_PREFIX)) == 0;
}

void fuse_kext_check_version_loaded_applier(const void *key, const void *value, void *context) {
    (void)value;
    // context points to a flag that must start false; the first match sets it and later kexts
    // cannot clear it.
    bool *loaded = static_cast<bool *>(context);
    if (!*loaded && fuse_kext_is_bundle_identifier(static_cast<const char *>(key))) *loaded = true;
}

// ENOENT means not loaded; EINVAL means loaded, but with a version that differs or cannot be read.
int fuse_kext_check_version(void) {
    std::vector<Darwin::LoadedKext> info;
    if (!Darwin::KextManagerCopyLoadedKextInfo(info)) return ENOENT;
    bool loaded = false;
    for (const Darwin::LoadedKext &kext : info) {
        fuse_kext_check_version_loaded_applier(kext.identifier.c_str(), &kext, &loaded);
    }
    if (!loaded) return ENOENT;

    Darwin::vfsconf vfc;
    if (Darwin::getvfsbyname(FUSE_KEXT_FSTYPE, &vfc) != 0) return EINVAL;
    char version[32];
    size_t length = sizeof version;
    // The length includes the terminating NUL, as sizeof does: a required text of five characters
    // needs 6. Comparing lengths first refuses a longer version that merely begins the same.
    if (Darwin::sysctlbyname(FUSE_KEXT_VERSION_SYSCTL, version, &length, nullptr, 0) != 0 ||
        length != sizeof FUSE_KEXT_REQUIRED_VERSION ||
        std::memcmp(version, FUSE_KEXT_REQUIRED_VERSION, sizeof FUSE_KEXT_REQUIRED_VERSION) != 0) {
        return EINVAL;
    }
    return 0;
}

int fuse_kext_load(void) {
    char *path = nullptr;
    int result = fuse_kext_get_path(&path);
    if (result != 0) return result;

    std::string url;
    if (!Darwin::makeFileURL(path, true, url)) {
        std::free(path);
        return ENOMEM;
    }
    Darwin::KextReturn kr = Darwin::KextManagerLoadKextWithURL(url);
    if (kr == 0) {
        result = 0;
    } else {
        // A failed load still counts when an equal extension already answers.
        Darwin::vfsconf vfc;
        // The null buffers only ask whether the sysctl answers; the version itself is not compared
        // here, which is left to fuse_kext_check_version.
        if (Darwin::getvfsbyname(FUSE_KEXT_FSTYPE, &vfc) == 0 &&
            Darwin::sysctlbyname(FUSE_KEXT_VERSION_SYSCTL, nullptr, nullptr, nullptr, 0) == 0) {
            result = 0;
        } else if (kr == FUSE_KEXT_RETURN_NOT_FOUND) {
            result = ENOENT;
        } else if (kr == FUSE_KEXT_RETURN_NOT_LOADABLE || kr == FUSE_KEXT_RETURN_NOT_LOADABLE_UNAPPROVED) {
            result = EPERM;
        } else {
            std::fprintf(stderr, "kext load failed: %d\n", kr);
            // The one result that is not an errno value, so callers must not pass it to strerror.
            result = -1;
        }
    }
    std::free(path);
    return result;
}

void fuse_kext_unload_loaded_applier(const void *key, const void *value, void *context) {
    (void)value;
    int *result = static_cast<int *>(context);
    // After the first failed unload the remaining kexts are left alone, and EBUSY stands as the
    // result.
    if (*result != 0) return;
    const char *identifier = static_cast<const char *>(key);
    if (!fuse_kext_is_bundle_identifier(identifier)) return;
    if (Darwin::KextManagerUnloadKextWithIdentifier(identifier) != 0) *result = EBUSY;
}

int fuse_kext_unload(void) {
    std::vector<Darwin::LoadedKext> info;
    // An unreadable list counts as nothing to unload.
    if (!Darwin::KextManagerCopyLoadedKextInfo(info)) return 0;
    int result = 0;
    for (const Darwin::LoadedKext &kext : info) {
        fuse_kext_unload_loaded_applier(kext.identifier.c_str(), &kext, &result);
    }
    return result;
}

bool fuse_kext_is_initialized(void) {
    int32_t initialized = 0;
    size_t length = sizeof initialized;
    // The result can be ignored because initialized starts at 0: a failed read, as when the
    // extension is not loaded, reports false.
    Darwin::sysctlbyname(FUSE_KEXT_TUNABLES_INITIALIZED_SYSCTL, &initialized, &length, nullptr, 0);
    return initialized != 0;
}

int fuse_kext_initialize(void) {
    // The admin group is optional: a missing group or a failed write does not stop the setup. The
    // flag is written last, after the group, and alone decides the result.
    if (struct group *admin = getgrnam("admin")) {
        int32_t gid = static_cast<int32_t>(admin->gr_gid);
        (void)Darwin::sysctlbyname(FUSE_KEXT_ADMIN_GROUP_SYSCTL, nullptr, nullptr, &gid, sizeof gid);
    }
    int32_t one = 1;
    return Darwin::sysctlbyname(FUSE_KEXT_TUNABLES_INITIALIZED_SYSCTL, nullptr, nullptr, &one, sizeof one);
}
