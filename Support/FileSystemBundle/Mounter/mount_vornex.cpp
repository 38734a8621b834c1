/*
 * Performs one mount for the FUSE library, from reading the arguments to announcing the result.
 * vornex_mounter_main has the loader bring up the kernel extension, gets a device descriptor,
 * prepares the mount point, gives up its extra rights, fills the argument block, sends the
 * descriptor over the library's socket and then calls mount. The order matters: the mount point is
 * made before the rights go, and option values are converted before the names are filled in. Once
 * a device is open, signal_fd makes the exit handler signal it if the process ends early.
 */
#include "Support/FileSystemBundle/Mounter/mount_vornex.h"

#include "Platform/Darwin/Darwin.h"
#include "Support/FileSystemBundle/Mounter/mount_options.h"
#include "Support/FileSystemBundle/Mounter/strtonum.h"

#include <err.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libgen.h>  // last: POSIX basename

// post_notification uses the notification's value as an index here, so the order must follow
// vornex_notification.
const char *const vornex_notification_names[] = {
    "kTessvarOSIsTooNew",
    "kTessvarOSIsTooOld",
    "kTessvarVersionMismatch",
    "kTessvarSystemPolicy",
    "kTessvarMount",
};

const char *const vornex_notification_object = "com.orvane.vornex";

// Set by "-q"; it suppresses the alert windows of report_load_failure but not the notification.
bool quiet_mode = false;
// The device that the exit handler signals; -1 means there is nothing to signal.
int signal_fd = -1;
// Read from the opened device and handed back to the kernel in the mount arguments.
uint32_t drandom = 0;

// ---- help and version

namespace {

struct usage_line {
    const char *option;
    const char *description;
    const char *continuation;  // second line of the description, or null
};

const usage_line mount_options_usage[] = {
    {"allow_other", "allow access to others besides the user who mounted", "the file system"},
    {"allow_recursion", "allow a mount point that itself resides on a Tessvar",
     "volume (by default, such mounting is disallowed)"},
    {"allow_root", "allow access to root (can't be used with allow_other)", nullptr},
    {"auto_xattr", "handle extended attributes entirely through ._ files", nullptr},
    {"blocksize=<size>", "specify block size in bytes of \"storage\"", nullptr},
    {"daemon_timeout=<s>", "timeout in seconds for kernel calls to daemon", nullptr},
    {"debug", "turn on debug information printing", nullptr},
    {"default_permissions", "let the kernel handle permission checks locally", nullptr},
    {"defer_permissions", "defer permission checks to file operations themselves", nullptr},
    {"direct_io", "use alternative (direct) path for kernel-user I/O", nullptr},
    {"extended_security", "turn on macOS extended security (ACLs)", nullptr},
    {"fsid=<fsid>", "set the second 32-bit component of the fsid", nullptr},
    {"fsname=<name>", "set the file system's name", nullptr},
    {"fssubtype=<num>", "set the file system's fssubtype identifier", nullptr},
    {"fstypename=<name>", "set the file system's type name", nullptr},
    {"iosize=<size>", "specify maximum I/O size in bytes", nullptr},
    {"jail_symlinks", "contain symbolic links within the mount", nullptr},
    {"local", "mark the volume as \"local\" (default is \"nonlocal\")", nullptr},
    {"negative_vncache", "enable vnode name caching of non-existent objects", nullptr},
    {"sparse", "enable support for sparse files", nullptr},
    {"volname=<name>", "set the file system's volume name", nullptr},
};

const usage_line negative_options_usage[] = {
    {"noalerts", "disable all graphical alerts (if any) in Tessvar Core", nullptr},
    {"noappledouble", "ignore Apple Double (._) and .DS_Store files entirely", nullptr},
    {"noapplexattr", "ignore all \"com.apple.*\" extended attributes", nullptr},
    {"nobrowse", "mark the volume as non-browsable by the Finder", nullptr},
    {"nolocalcaches", "meta option equivalent to noreadahead,noubc,novncache", nullptr},
    {"noreadahead", "disable I/O read-ahead behavior for this file system", nullptr},
    {"nosynconclose", "disable sync-on-close behavior (enabled by default)", nullptr},
    {"nosyncwrites", "disable synchronous-writes behavior (dangerous)", nullptr},
    {"noubc", "disable the unified buffer cache for this file system", nullptr},
    {"novncache", "disable the vnode name cache for this file system", nullptr},
};

// The array's length comes from its type, so the usage tables need no end row.
template <size_t N>
void print_usage_lines(const usage_line (&lines)[N]) {
    for (const usage_line &line : lines) {
        std::fprintf(stderr, "    -o %-20s%s\n", line.option, line.description);
        // The 27 blanks are the 7 characters of "    -o " plus the 20 of the name column, which
        // puts the second line under the description.
        if (line.continuation) std::fprintf(stderr, "%27s%s\n", "", line.continuation);
    }
}

}  // namespace

void showversion(int doexit) {
    std::fprintf(stderr, "%s mount version %s\n", VORNEX_PRODUCT_NAME, VORNEX_MOUNTER_VERSION);
    // Asking for the version therefore ends with status 64, not 0.
    if (doexit) std::exit(EX_USAGE);
}

// Does not return. The option loop and the check for a direct call both rely on that.
void showhelp(void) {
    if (std::getenv("_FUSE_CALL_BY_LIB") == nullptr) {
        showversion(0);
        std::fprintf(stderr,
                     "\nThis program is not meant to be called directly. The " VORNEX_PRODUCT_NAME
                     " library calls it.\n");
    }
    std::fprintf(stderr, "\nAvailable mount options:\n");
    print_usage_lines(mount_options_usage);
    std::fprintf(stderr, "\nAvailable negative mount options:\n");
    print_usage_lines(negative_options_usage);
    std::exit(EX_USAGE);
}

// ---- kernel extension

int check_kext_status(void) {
    Darwin::vfsconf vfc;
    // 3 stands for a file system type that is not registered; the caller tells it apart from a
    // version mismatch and a failed query.
    if (Darwin::getvfsbyname(FUSE_MOUNT_FSTYPE, &vfc) != 0) return 3;
    char version[256];
    size_t length = sizeof version;
    int result = Darwin::sysctlbyname(VORNEX_VERSION_SYSCTL, version, &length, nullptr, 0);
    if (result != 0) return result;
    // The length reported for a string includes its terminating null, hence the + 1. Comparing
    // that byte too rejects a version that merely begins with the required text.
    if (length != std::strlen(VORNEX_KEXT_VERSION) + 1 ||
        std::strncmp(version, VORNEX_KEXT_VERSION, std::strlen(VORNEX_KEXT_VERSION) + 1) != 0) {
        return EINVAL;
    }
    return 0;
}

int fuse_os_version_major_np(void) {
    char release[256] = {};
    // One byte of the zeroed buffer is held back, so the text stays terminated even if the query
    // fills the rest.
    size_t length = sizeof release - 1;
    if (Darwin::sysctlbyname("kern.osrelease", release, &length, nullptr, 0) != 0) return -1;
    // Cutting at the first dot turns "22.6.0" into 22.
    char *dot = std::strchr(release, '.');
    if (dot) *dot = '\0';
    long major = parse_long(release);
    if (errno == EINVAL || errno == ERANGE || major < INT_MIN || major > INT_MAX) return -1;
    return static_cast<int>(major);
}

int load_kext(void) {
    // The -1 of a failed version query is below 13 as well, so it ends here too. EINVAL is 22, the
    // same number as the loader's own status for an unsuitable extension, and leads to the same
    // alert.
    if (fuse_os_version_major_np() < 13) return EINVAL;

    // The ids and the path are collected before the fork, which leaves the child nothing to do but
    // set its ids and run the loader.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const std::string loader = Darwin::rootPath(VORNEX_LOADER_PATH);
    pid_t pid = fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        // The loader runs with the caller's ids only: real, effective and saved.
        if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
        execl(loader.c_str(), loader.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and stdio buffers that the
        // child inherited from this process.
        _exit(1);
    }
    int status = 0;
    pid_t waited;
    // A signal can interrupt the wait before the loader has ended; without the repeat its status
    // would be lost.
    do {
        waited = wait4(pid, &status, 0, nullptr);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return -1;
    // An exit status keeps only eight bits, so a loader result of -1 arrives as 255. A loader
    // ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Ties an exit status of the loader to the alert and the notification it causes.
struct load_failure {
    int status;
    const char *header;
    const char *message;
    vornex_notification notification;
};

const load_failure load_failures[] = {
    {2, "Unsupported macOS Version",
     "The installed version of Tessvar is too old for the operating system. Please upgrade your Tessvar "
     "installation to one that is compatible with the currently running version of macOS.",
     NOTIFICATION_OS_IS_TOO_NEW},
    {22, "Unsupported macOS Version",
     "The installed version of Tessvar is too new for the operating system. Please downgrade your Tessvar "
     "installation to one that is compatible with the currently running version of macOS.",
     NOTIFICATION_OS_IS_TOO_OLD},
    {16, "Version Mismatch",
     "Tessvar has been updated but an incompatible or old version of the system extension is already loaded. "
     "It failed to unload, possibly because a Tessvar volume is currently mounted.\n\nPlease eject all Tessvar "
     "volumes and try again, or simply restart the system for changes to take effect.",
     NOTIFICATION_VERSION_MISMATCH},
    {1, "System Extension Blocked",
     "The system extension required for mounting Tessvar volumes could not be loaded.\n\nPlease open the "
     "Privacy & Security System Settings and allow loading system software from developer \"Corin Dalvey\". "
     "A restart might be required before the system extension can be loaded.\n\nThen try mounting the volume "
     "again.",
     NOTIFICATION_SYSTEM_POLICY},
};

}  // namespace

void report_load_failure(int status) {
    const load_failure *failure = nullptr;
    for (const load_failure &f : load_failures)
        if (f.status == status) failure = &f;
    // A status without a row, such as 255, produces neither alert nor notification; the caller
    // still prints the number and exits.
    if (failure == nullptr) return;

    if (!quiet_mode) {
        std::string icon;
        // A missing icon does not stop the alert, which then gets an empty icon text.
        if (!Darwin::makeFileURL(VORNEX_VOLUME_ICON_PATH, false, icon)) icon.clear();
        // Only the blocked extension offers a choice of buttons, two of which open a page; the
        // other failures get a plain notice.
        if (status == 1) {
            Darwin::AlertResponse response = Darwin::alertDefaultResponse;
            Darwin::displayAlert(0, Darwin::AlertLevel::caution, icon.c_str(), failure->header, failure->message,
                                 "Open System Settings", "Open Getting Started", "Cancel", &response);
            if (response == Darwin::alertDefaultResponse) {
                Darwin::openURL(VORNEX_SECURITY_SETTINGS_URL);
            } else if (response == Darwin::alertAlternateResponse) {
                Darwin::openURL(VORNEX_GETTING_STARTED_URL);
            }
        } else {
            Darwin::displayNotice(0, Darwin::AlertLevel::caution, icon.c_str(), failure->header, failure->message,
                                  "OK");
        }
    }
    // This stays outside the quiet_mode test, so listeners hear of the failure even when no window
    // is shown.
    post_notification(failure->notification, nullptr, 0);
}

void post_notification(vornex_notification notification, const char *dict[][2], int dict_count) {
    Darwin::UserInfo info;
    for (int i = 0; i < dict_count; ++i) {
        // One null key or value drops the whole notification, not just that pair.
        if (dict[i][0] == nullptr || dict[i][1] == nullptr) return;
        info.emplace_back(dict[i][0], dict[i][1]);
    }
    Darwin::postDistributedNotification(vornex_notification_names[notification], vornex_notification_object,
                                        dict_count > 0 ? &info : nullptr, false);
}

void signal_idx_atexit_handler(void) {
    // Runs at every normal exit after its registration. A successful mount sets signal_fd to -1
    // beforehand, so the device is signalled only when the program gives up.
    if (signal_fd != -1) (void)Darwin::ioctl(signal_fd, Darwin::FUSE_IOC_SIGNAL, &signal_fd);
}

// ---- the FUSE library's socket

int send_fd(int sock, int fd) {
    // A descriptor travels as ancillary data and needs at least one byte of ordinary data with it
    // on a stream socket. The byte's value carries nothing, but its count is what the check after
    // sendmsg expects.
    char byte = 0;
    struct iovec iov = {&byte, 1};
    // The union gives the byte buffer the alignment that a cmsghdr needs.
    union {
        struct cmsghdr header;
        char buffer[CMSG_SPACE(sizeof(int))];
    } control;
    std::memset(&control, 0, sizeof control);
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buffer;
    // This has to be set before CMSG_FIRSTHDR, which looks at the length to decide whether a
    // header fits.
    msg.msg_controllen = sizeof control.buffer;
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN counts the header and the data without the trailing padding that CMSG_SPACE adds
    // for the buffer.
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);

    ssize_t sent;
    do {
        // With MSG_NOSIGNAL a closed peer shows up as an error here instead of killing the process
        // with SIGPIPE.
        sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != 1) {
        std::perror("sending file descriptor");
        return -1;
    }
    return 0;
}

void send_mount_status(int sock, int status) {
    ssize_t sent;
    do {
        // Sends the int in the machine's own byte order, 0 for success or an errno value. A failed
        // send is only printed, because the outcome of the mount is already settled.
        sent = send(sock, &status, sizeof status, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof status)) std::perror("sending mount status");
}

// ---- the mount point

namespace {

// Cuts a path that is too long for the buffer. Callers set or restore errno afterwards, since the
// formatting call may change it.
void copy_path(char *resolved, const std::string &path) {
    std::snprintf(resolved, FUSE_MOUNT_PATH_MAX, "%s", path.c_str());
}

}  // namespace

// Walks the path one component at a time. `out` is the part already resolved, free of links and
// without a trailing slash, and `remaining` from `position` on is still to be read. On a failure
// at some component, `resolved` names the place where the walk stopped; prepare_mount_point relies
// on this to know which directory to create.
char *resolve_path(const char *path, char *resolved) {
    resolved[0] = '\0';
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    std::string out;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
        out = cwd;
        // The root is kept as empty text, so appending "/" and a name does not produce a double
        // slash.
        if (out == "/") out.clear();
    }
    std::string remaining = path;
    size_t position = 0;
    int links = 0;
    while (true) {
        while (position < remaining.size() && remaining[position] == '/') ++position;
        if (position >= remaining.size()) break;
        size_t end = remaining.find('/', position);
        if (end == std::string::npos) end = remaining.size();
        std::string name = remaining.substr(position, end - position);
        position = end;
        if (name == ".") continue;
        if (name == "..") {
            // Since `out` contains no links, cutting its last component is a true step up: "/a/b"
            // becomes "/a", "/a" becomes the root, and the root stays as it is.
            size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        std::string next = out + "/" + name;
        // Testing before the component is accepted ensures that a successful result fits the
        // buffer together with its terminator.
        if (next.size() >= FUSE_MOUNT_PATH_MAX) {
            copy_path(resolved, out);
            errno = ENAMETOOLONG;
            return nullptr;
        }
        struct stat sb;
        if (lstat(next.c_str(), &sb) != 0) {
            int error = errno;
            copy_path(resolved, next);  // for ENOENT: the first missing component
            errno = error;
            return nullptr;
        }
        if (S_ISLNK(sb.st_mode)) {
            char target[PATH_MAX];
            // The 33rd link ends the walk with ELOOP, which stops links that point at each other.
            // readlink adds no terminator, so one byte is left for it.
            ssize_t length = ++links > 32 ? -1 : readlink(next.c_str(), target, sizeof target - 1);
            if (length < 0) {
                int error = links > 32 ? ELOOP : errno;
                copy_path(resolved, next);
                errno = error;
                return nullptr;
            }
            target[length] = '\0';
            // The link's target takes the place of its name and is walked like any other text. If
            // "/tmp" points to "private/tmp", "/tmp/x" continues as "private/tmp//x", and the
            // doubled slash is skipped.
            remaining = std::string(target) + "/" + remaining.substr(position);
            position = 0;
            // An absolute target starts again at the root; a relative one continues from the
            // directory that holds the link.
            if (target[0] == '/') out.clear();
            continue;
        }
        // Slashes alone after a plain file are let through, but a further name is refused. The
        // main function checks later that the final path is a directory.
        if (!S_ISDIR(sb.st_mode) && remaining.find_first_not_of('/', position) != std::string::npos) {
            copy_path(resolved, next);
            errno = ENOTDIR;
            return nullptr;
        }
        out = next;
    }
    copy_path(resolved, out.empty() ? std::string("/") : out);
    return resolved;
}

namespace {

// Creates the missing mount point `resolved` directly below `volumes_prefix`
// with root rights, and gives it to the caller. Neither the creation nor the
// hand-over follows a symbolic link.
int make_volume_directory(const char *resolved, size_t prefix_length) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Without root rights (not installed set-user-id) this stays the caller's
    // attempt and fails as such.
    (void)!seteuid(0);
    (void)!setegid(0);

    // Leaves out the prefix's closing slash: "/Volumes/" has 9 characters, so the parent is
    // "/Volumes".
    std::string parent(resolved, prefix_length - 1);
    const char *name = resolved + prefix_length;
    int result = -1;
    int error = 0;
    // Creation and hand-over both work relative to this descriptor, so they act on the same parent
    // even if its path is changed meanwhile.
    int directory = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        error = errno;
    } else {
        result = mkdirat(directory, name, 0755);
        // Saved at once, because the calls that follow may overwrite errno and the caller prints
        // it.
        error = errno;
        if (result == 0) (void)fchownat(directory, name, uid, gid, AT_SYMLINK_NOFOLLOW);
        close(directory);
    }

    // The group goes back first, while the effective user may still have the right to change it.
    // Going on with root rights is not an option, so a failure ends the program.
    if (setegid(gid) != 0 || seteuid(uid) != 0) err(EX_OSERR, "failed to return to the caller's ids");
    errno = error;
    return result;
}

}  // namespace

// Each round creates one missing component and resolves the path again. With "a/b" missing
// altogether, the first round makes "a", the second "b", and the third returns.
void prepare_mount_point(const char *path, char *resolved, const char *volumes_prefix) {
    const size_t prefix_length = std::strlen(volumes_prefix);
    while (true) {
        struct stat sb;
        if (resolve_path(path, resolved) != nullptr && stat(resolved, &sb) == 0) return;
        // ENOENT is the one error that leads to a creation; any other ends the program and names
        // the component where the walk stopped.
        if (errno != ENOENT) errx(EX_USAGE, "%s: %s", resolved, std::strerror(errno));

        int result;
        // Root rights are used only for a direct child of the prefix. For "/Volumes/x/y" with
        // nothing there yet, "x" is made that way and given to the caller, and "y" follows in the
        // next round through a plain mkdir.
        if (std::strncmp(resolved, volumes_prefix, prefix_length) == 0 &&
            std::strchr(resolved + prefix_length, '/') == nullptr) {
            result = make_volume_directory(resolved, prefix_length);
        } else {
            result = mkdir(resolved, 0755);
        }
        if (result != 0) errx(EX_USAGE, "%s: %s", resolved, std::strerror(errno));
    }
}

void drop_privileges(void) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Sets the real, effective and saved ids together, so the earlier rights cannot be taken back.
    // The group comes first, because changing it may need the rights that the user change gives
    // up.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) err(EX_OSERR, "failed to drop privileges");
}

// ---- options and names

void fixup_altflags(uint64_t *altflags) {
    uint64_t &flags = *altflags;
    // The meta option is expanded before the conflict checks, so "nolocalcaches" collides with
    // "negative_vncache" and "nosyncwrites" just as the single options do.
    if (flags & FUSE_MOPT_NO_LOCALCACHES) {
        flags |= FUSE_MOPT_NO_VNCACHE | FUSE_MOPT_NO_UBC | FUSE_MOPT_NO_READAHEAD | FUSE_MOPT_NO_ATTRCACHE;
    }
    if ((flags & FUSE_MOPT_NEGATIVE_VNCACHE) && (flags & FUSE_MOPT_NO_VNCACHE)) {
        errx(EX_USAGE, "'negative_vncache' can't be used with 'novncache'");
    }
    if ((flags & FUSE_MOPT_NO_SYNCWRITES) && (flags & (FUSE_MOPT_NO_UBC | FUSE_MOPT_NO_READAHEAD))) {
        errx(EX_USAGE, "disabling local caching can't be used with 'nosyncwrites'");
    }
    // Together with the check above, this means "nosynconclose" can be used only while the buffer
    // cache and read-ahead stay on.
    if ((flags & FUSE_MOPT_NO_SYNCONCLOSE) && !(flags & FUSE_MOPT_NO_SYNCWRITES)) {
        errx(EX_USAGE, "the 'nosynconclose' option requires 'nosyncwrites'");
    }
    if ((flags & FUSE_MOPT_DEFAULT_PERMISSIONS) && (flags & FUSE_MOPT_DEFER_PERMISSIONS)) {
        errx(EX_USAGE, "'default_permissions' can't be used with 'defer_permissions'");
    }
    if ((flags & FUSE_MOPT_AUTO_XATTR) && (flags & FUSE_MOPT_NATIVE_XATTR)) {
        errx(EX_USAGE, "'auto_xattr' can't be used with 'native_xattr'");
    }
}

void fill_names(struct fuse_mount_args *args, int unit, const char *daemon_path) {
    std::string daemon_name;
    if (daemon_path != nullptr) {
        // basename may change its argument and return a pointer into it, so it works on a copy,
        // and the name is stored before that copy is freed.
        char *copy = strdup(daemon_path);
        if (copy == nullptr) err(EX_OSERR, "strdup");
        daemon_name = basename(copy);
        std::free(copy);
    }
    // These hold pointers only after fuse_process_mvals has run; null means the option was not
    // given.
    const char *option_fsname = reinterpret_cast<const char *>(fsname);
    const char *option_fstypename = reinterpret_cast<const char *>(fstypename);
    const char *option_volname = reinterpret_cast<const char *>(volname);

    if (option_fsname != nullptr) {
        std::snprintf(args->fsname, sizeof args->fsname, "%s", option_fsname);
    } else if (daemon_path != nullptr) {
        // For the daemon "/usr/bin/hello" on unit 3 this gives "hello@vornex3", and the default
        // volume name ends in "Volume 3 (hello)".
        std::snprintf(args->fsname, sizeof args->fsname, "%s@vornex%d", daemon_name.c_str(), unit);
    } else {
        std::snprintf(args->fsname, sizeof args->fsname, "instance@vornex%d", unit);
    }

    if (option_fstypename != nullptr) {
        // An overlong type name is refused, whereas the other two names are cut to their fields.
        // Without the option the field stays as the caller zeroed it.
        if (std::strlen(option_fstypename) >= 8) {
            errx(EX_USAGE, "fstypename can be at most %lu characters", 7UL);
        }
        std::snprintf(args->fstypename, sizeof args->fstypename, "%s", option_fstypename);
    }

    if (option_volname != nullptr) {
        std::snprintf(args->volname, sizeof args->volname, "%s", option_volname);
    } else if (daemon_path != nullptr) {
        std::snprintf(args->volname, sizeof args->volname, VORNEX_PRODUCT_NAME " Volume %d (%s)", unit,
                      daemon_name.c_str());
    } else {
        std::snprintf(args->volname, sizeof args->volname, VORNEX_PRODUCT_NAME " Volume %d", unit);
    }
}

// ---- the program

namespace {

// A non-negative descriptor number from decimal text; -1 when the text is not one.
int parse_descriptor(const char *text) {
    long value = parse_long(text);
    if (errno == EINVAL || errno == ERANGE || value < 0 || value > INT_MAX) return -1;
    return static_cast<int>(value);
}

}  // namespace

int vornex_mounter_main(int argc, char **argv) {
    // Run with the caller's rights; root is taken back only to create a
    // mount point under /Volumes/.
    if (seteuid(getuid()) != 0 || setegid(getgid()) != 0) err(EX_OSERR, "failed to drop privileges");

    if (std::getenv("_FUSE_CALL_BY_LIB") == nullptr) showhelp();

    struct fuse_mount_args args;
    // The block goes to the kernel as raw bytes, so fields left unset and any padding have to be
    // zero.
    std::memset(&args, 0, sizeof args);
    int mntflags = 0;
    uint64_t altflags = 0;

    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
    while ((ch = getopt_long(argc, argv, "ho:qv", long_options, nullptr)) != -1) {
        switch (ch) {
        case 'o':
            getmntopts(optarg, mopts, &mntflags, &altflags);
            // Has to follow getmntopts, whose bits for this same text select the values to
            // extract.
            fuse_extract_mvals(optarg, altflags);
            break;
        case 'q':
            quiet_mode = true;
            break;
        case 'v':
            showversion(1);
            break;
        case 'h':
        default:
            showhelp();
        }
    }
    argc -= optind;
    argv += optind;
    // After the shift argv[0] is the first argument that is not an option; any further ones are
    // ignored.
    if (argc < 1) errx(EX_USAGE, "missing mount point");
    const char *mount_point = argv[0];

    const char *commfd_text = std::getenv("_FUSE_COMMFD");
    if (commfd_text == nullptr) errx(EX_USAGE, "mew style mounting requires commfd");
    const int commfd = parse_descriptor(commfd_text);
    if (commfd < 0) errx(EX_USAGE, "invalid commfd");

    // Version 1 applies when the variable is absent. Version 2 differs in that the result of the
    // mount is sent over the socket as well.
    long commvers = 1;
    if (const char *text = std::getenv("_FUSE_COMMVERS")) {
        commvers = parse_long(text);
        if (errno == EINVAL || errno == ERANGE || (commvers != 1 && commvers != 2)) {
            errx(EX_USAGE, "invalid commvers");
        }
    }

    const int load_status = load_kext();
    if (load_status != 0) {
        report_load_failure(load_status);
        errx(EX_UNAVAILABLE, "the file system is not available (%d)", load_status);
    }

    // The loader's success is not taken as proof: the registered type and the version are queried
    // again from this process.
    switch (int status = check_kext_status()) {
    case 0:
        break;
    case EINVAL:
        errx(EX_UNAVAILABLE, "the loaded Tessvar kernel extension has a mismatched version");
    case 3:
        errx(EX_UNAVAILABLE, "the Tessvar kernel extension is not loaded");
    default:
        errx(EX_UNAVAILABLE, "failed to query the loaded Tessvar kernel extension (%d)", status);
    }

    int fd = -1;
    int unit = -1;
    bool device_from_environment = true;
    // A descriptor number wins over a device name, and the scan over units runs only when neither
    // variable is set.
    if (const char *text = std::getenv("FUSE_DEV_FD")) {
        fd = parse_descriptor(text);
        if (fd < 0) errx(EX_USAGE, "invalid value given in FUSE_DEV_FD");
    } else if (const char *name = std::getenv("FUSE_DEV_NAME")) {
        fd = Darwin::open(name, O_RDWR);
        if (fd < 0) errx(EX_USAGE, "failed to open device");
    } else {
        device_from_environment = false;
        char path[1024];
        // The first device that opens is taken, and the loop counter becomes the unit number. A
        // device that fails to open just moves the scan on.
        for (unit = 0; unit < 64; ++unit) {
            std::snprintf(path, sizeof path, VORNEX_DEVICE_FORMAT, unit);
            fd = Darwin::open(path, O_RDWR);
            if (fd >= 0) break;
        }
        if (fd < 0) errx(EX_OSERR, "failed to open device");
    }

    // Set before the handler is registered, so that from here on an early exit signals the device.
    signal_fd = fd;
    std::atexit(signal_idx_atexit_handler);

    struct stat sb;
    if (Darwin::fstat(fd, &sb) != 0) err(EX_OSERR, "fstat failed for Tessvar device file descriptor");

    // A device chosen through the environment could be anything, so its name is looked up from the
    // device number. It must begin with the device prefix, and the digits after that give the
    // unit.
    if (device_from_environment) {
        char name[FUSE_MOUNT_PATH_MAX] = "/dev/";
        // The looked-up name is written behind the 5 characters of "/dev/", hence the reduced
        // buffer size.
        char *node = name + 5;
        if (Darwin::devname_r(sb.st_rdev, S_IFCHR, node, sizeof name - 5) == nullptr ||
            std::strncmp(node, VORNEX_DEVICE_PREFIX, std::strlen(VORNEX_DEVICE_PREFIX)) != 0) {
            errx(EX_USAGE, "mounting inappropriate device");
        }
        long number = parse_long(node + std::strlen(VORNEX_DEVICE_PREFIX));
        if (errno == EINVAL || errno == ERANGE || number < 0 || number > 64) {
            errx(EX_USAGE, "invalid Tessvar device unit (#%d)\n", static_cast<int>(number));
        }
        unit = static_cast<int>(number);
    }

    // Has to come before drop_privileges, since creating a directory under the prefix may need
    // root rights.
    prepare_mount_point(mount_point, args.mntpath, VORNEX_VOLUMES_PREFIX);
    struct stat mount_point_stat;
    if (stat(args.mntpath, &mount_point_stat) != 0 || !S_ISDIR(mount_point_stat.st_mode)) {
        errx(EX_USAGE, "%s: not a directory", args.mntpath);
    }

    drop_privileges();

    // Comes after the rights are dropped, so the bundle's property list is read as the caller, and
    // before the first use of any option value.
    fuse_process_mvals();

    struct Darwin::statfs sfs;
    if (Darwin::statfs(args.mntpath, &sfs) != 0) errx(EX_OSFILE, "cannot stat the mount point %s", args.mntpath);
    // The type counts as ours when it equals the name or continues it with an underscore; a type
    // that merely starts with the same letters does not.
    if ((std::strcmp(sfs.f_fstypename, FUSE_MOUNT_FSTYPE) == 0 ||
         std::strncmp(sfs.f_fstypename, FUSE_MOUNT_FSTYPE "_", std::strlen(FUSE_MOUNT_FSTYPE "_")) == 0) &&
        !(altflags & FUSE_MOPT_ALLOW_RECURSION)) {
        errx(EX_USAGE, "mount point %s is itself on a Tessvar volume", args.mntpath);
    }

    // Waits until all "-o" arguments are in, because conflicting options may come from different
    // ones.
    fixup_altflags(&altflags);

    // Larger values are lowered without an error: 900 becomes 600.
    if (daemon_timeout > 600) daemon_timeout = 600;

    if (Darwin::ioctl(fd, Darwin::FUSE_IOC_GET_RANDOM, &drandom) != 0) {
        errx(EX_UNAVAILABLE, "failed to negotiate with " VORNEX_DEVICE_FORMAT, unit);
    }

    args.altflags = altflags;
    args.blocksize = static_cast<uint32_t>(blocksize);
    args.daemon_timeout = static_cast<uint32_t>(daemon_timeout);
    args.fsid = static_cast<uint32_t>(fsid);
    args.fssubtype = static_cast<uint32_t>(fssubtype);
    args.iosize = static_cast<uint32_t>(iosize);
    args.random = drandom;
    args.rdev = static_cast<uint32_t>(sb.st_rdev);

    fill_names(&args, unit, std::getenv("_FUSE_DAEMON_PATH"));

    // The descriptor goes out before the mount call, so a version 2 receiver gets the byte with
    // the descriptor first and the status afterwards.
    if (send_fd(commfd, fd) == -1) err(EX_OSERR, "failed to send file descriptor");

    int result = Darwin::mount(FUSE_MOUNT_FSTYPE, args.mntpath, mntflags, &args, sizeof args);
    // Kept because sending the status can change errno, which is put back below for the error
    // message.
    int mount_error = result == 0 ? 0 : errno;
    if (commvers == 2) send_mount_status(commfd, mount_error);
    if (result != 0) {
        errno = mount_error;
        err(EX_OSERR, "failed to mount %s@" VORNEX_DEVICE_FORMAT, args.mntpath, unit);
    }

    const char *dict[][2] = {{"kFUSEMountPath", args.mntpath}};
    post_notification(NOTIFICATION_MOUNT, dict, 1);
    // Tells the exit handler that the mount succeeded and the device must not be signalled.
    signal_fd = -1;
    return EX_OK;
}
