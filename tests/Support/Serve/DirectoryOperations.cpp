/*
 * Builds a table of file system operations, each a preparation and a run that work on one
 * directory and sum up what happened as text. A run makes real system calls, turns their results
 * into "0" or an errno name through outcome(), and reads the tree back, so that a call that
 * reports success without taking effect can still show. Only the directory carries state from a
 * preparation to its run. The texts name entries by fixed short names and never by the directory's
 * own path, which lets texts from two different directories be compared directly.
 */
#include "DirectoryOperations.h"

#include <sys/stat.h>

namespace ServeTests {

namespace {

// The names come sorted, each followed by a space, so the order in which the file system returns
// them does not matter. A directory that cannot be opened gives a text such as "opendir ENOENT "
// in place of the names.
std::string listing(const fs::path& directory) {
    return joined(listNames(directory));
}

// Asks twice, first with no buffer to learn the size and then for the value, and reports both
// answers, since a file system answers these two requests separately. The value "blue" gives "size
// 4 value blue"; a name that is not set fails at the first call and gives "size ENODATA".
std::string xattrValue(const fs::path& path, const char* name) {
    const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) {
        return "size " + outcome(-1);
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t read = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (read < 0) {
        return "get " + outcome(-1);
    }
    // The second call's count decides the length, so a value shorter than the announced size
    // appears without padding while the text still shows the announced size.
    value.resize(static_cast<std::size_t>(read));
    return "size " + std::to_string(size) + " value " + value;
}

// The "user." names of `path`, sorted (a file system may add names of its
// own, such as security labels).
std::string xattrNames(const fs::path& path) {
    // As with a value, a null buffer of size 0 only asks how much room the list needs. A file
    // without attributes gives 0, and the loop below then finds nothing.
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
        return "list " + outcome(-1);
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t read = ::listxattr(path.c_str(), names.data(), names.size());
    if (read < 0) {
        return "list " + outcome(-1);
    }
    std::vector<std::string> user;
    // The list is a run of names, each ended by a NUL. For "user.colour" and "user.shape" it is 12
    // + 11 = 23 bytes: the names start at 0 and 12, and the loop ends at 23. The step must count
    // the skipped names too, or the next start would fall inside a name.
    for (std::size_t start = 0; start < static_cast<std::size_t>(read);) {
        const std::string name(names.c_str() + start);
        if (name.starts_with("user.")) {
            user.push_back(name);
        }
        start += name.size() + 1;
    }
    std::sort(user.begin(), user.end());
    return joined(user);
}

}  // namespace

// Makes a new table on each call. The lambdas capture nothing, so an entry can be used on several
// directories, but a run changes its directory and relies on the names its own preparation made
// there. Running the first rename entry twice in one directory, for example, would find "a" gone
// the second time. A new entry should keep to names below the directory it is given.
std::vector<DirectoryOperation> directoryOperations() {
    return {
        {"ListNames",
         [](const fs::path& d) {
             // A file, a directory and a symbolic link are mixed so that entries of different
             // types must all be listed: "four one three two ".
             writeFile(d / "one", "1");
             writeFile(d / "two", "22");
             fs::create_directory(d / "three");
             ::symlink("one", (d / "four").c_str());
         },
         [](const fs::path& d) { return listing(d); }},
        {"StatFileDirectoryAndFifo",
         [](const fs::path& d) {
             // The text is 12 bytes long, which is the size the summary must show. The directory's
             // size is always given as 0 there, because file systems count it differently.
             writeFile(d / "file", "twelve bytes");
             ::mkdir((d / "dir").c_str(), 0750);
             ::mkfifo((d / "pipe").c_str(), 0640);
         },
         [](const fs::path& d) {
             return describeStatus(d / "file") + " | " + describeStatus(d / "dir") + " | " +
                    describeStatus(d / "pipe") + " | missing " + outcome(::access((d / "missing").c_str(), F_OK));
         }},
        {"WriteAndReadBackThreeMebibytes", [](const fs::path& d) { writeFile(d / "big", "old contents"); },
         [](const fs::path& d) {
             // The 5 extra bytes make 3145733, a multiple of no block or page size, so the last
             // piece is a partial one. The file already holds a short text, so the write also has
             // to truncate.
             const std::string bytes = patternBytes(3 * 1024 * 1024 + 5);
             const std::string written = writeFile(d / "big", bytes);
             const std::string back = readFile(d / "big");
             // The fingerprint tells two wrong results apart, while the direct comparison says
             // whether the bytes read back are those written.
             return written + " " + fingerprint(back) + (back == bytes ? " same" : " differs") + " " +
                    describeStatus(d / "big");
         }},
        {"Append", [](const fs::path& d) { writeFile(d / "log", "first;"); },
         [](const fs::path& d) {
             // O_APPEND takes the place of the default O_TRUNC, which would have thrown "first;"
             // away. The file ends as "first;second;", 13 bytes.
             const std::string result = writeFile(d / "log", "second;", O_APPEND);
             return result + " " + readFile(d / "log") + " " + describeStatus(d / "log");
         }},
        {"TruncateShorterAndLonger", [](const fs::path& d) { writeFile(d / "file", "0123456789"); },
         [](const fs::path& d) {
             // Cutting to 4 leaves "0123"; extending to 8 must add zeros and not bring back the
             // old "4567".
             const std::string shorter = outcome(::truncate((d / "file").c_str(), 4));
             const std::string afterShorter = readFile(d / "file");
             const std::string longer = outcome(::truncate((d / "file").c_str(), 8));
             std::string afterLonger = readFile(d / "file");
             // Zeros become dots to be visible in the text: the expected result is "0123....".
             std::replace(afterLonger.begin(), afterLonger.end(), '\0', '.');
             return shorter + " " + afterShorter + " " + longer + " " + afterLonger;
         }},
        {"HardLinkedNamesShareTheBytes",
         [](const fs::path& d) {
             writeFile(d / "first", "shared");
             ::link((d / "first").c_str(), (d / "second").c_str());
         },
         [](const fs::path& d) {
             // Taken before the append, so both names show two links and the size 6; the bytes
             // read at the end are "shared+more".
             std::string result = describeStatus(d / "first") + " | " + describeStatus(d / "second");
             // Written through one name, read at once through the other.
             const int fd = ::open((d / "second").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             // outcome() gives "0" for any count that is not negative, so a short write shows only
             // in the bytes read back.
             result += " append " + outcome(static_cast<int>(::write(fd, "+more", 5)));
             ::close(fd);
             return result + " " + readFile(d / "first");
         }},
        {"ChangeMode",
         [](const fs::path& d) {
             writeFile(d / "file", "x");
             ::mkdir((d / "dir").c_str(), 0755);
         },
         [](const fs::path& d) {
             std::string result = outcome(::chmod((d / "file").c_str(), 0604)) + " " + describeStatus(d / "file");
             // The leading 1 is the sticky bit; describeStatus keeps it because it masks with
             // 07777 and not 0777.
             return result + " " + outcome(::chmod((d / "dir").c_str(), 01777)) + " " + describeStatus(d / "dir");
         }},
        {"ChangeOwner", [](const fs::path& d) { writeFile(d / "file", "x"); },
         [](const fs::path& d) {
             std::string result = outcome(::chown((d / "file").c_str(), 1234, 5678)) + " " + describeStatus(d / "file");
             // An owner of -1 means "leave it as it is", so this call asks for a change of the
             // group alone.
             return result + " " + outcome(::lchown((d / "file").c_str(), static_cast<uid_t>(-1), 42)) + " " +
                    describeStatus(d / "file");
         }},
        {"SetTimes", [](const fs::path& d) { writeFile(d / "file", "x"); },
         [](const fs::path& d) {
             // The first entry is the access time and the second the modification time. They
             // differ in both seconds and nanoseconds, so swapped times or lost fractions show.
             const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
             std::string result = outcome(::utimensat(AT_FDCWD, (d / "file").c_str(), times, 0));
             struct stat status {};
             ::stat((d / "file").c_str(), &status);
             result += " atime " + std::to_string(status.st_atim.tv_sec) + "." + std::to_string(status.st_atim.tv_nsec);
             result += " mtime " + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
             return result;
         }},
        {"ExtendedAttributes", [](const fs::path& d) { writeFile(d / "file", "x"); },
         [](const fs::path& d) {
             const fs::path file = d / "file";
             // Each call has a statement of its own, since the operands of + may be evaluated in
             // either order and each result here depends on the calls before it.
             std::string result = "set " + outcome(::setxattr(file.c_str(), "user.colour", "blue", 4, 0));
             // Must fail with EEXIST and leave the value alone, which the later "size 4 value
             // blue" confirms; the replacement of a missing name must fail with ENODATA.
             result += " create-again " + outcome(::setxattr(file.c_str(), "user.colour", "red", 3, XATTR_CREATE));
             result += " replace-missing " +
                       outcome(::setxattr(file.c_str(), "user.size", "big", 3, XATTR_REPLACE));
             result += " set2 " + outcome(::setxattr(file.c_str(), "user.shape", "round", 5, 0));
             result += " get " + xattrValue(file, "user.colour");
             result += " list " + xattrNames(file);
             result += " remove " + outcome(::removexattr(file.c_str(), "user.colour"));
             // Reading and removing the name again must both report ENODATA, and the last list
             // must hold "user.shape" alone.
             result += " get-removed " + xattrValue(file, "user.colour");
             result += " remove-missing " + outcome(::removexattr(file.c_str(), "user.colour"));
             return result + " list " + xattrNames(file);
         }},
        {"FileSync", [](const fs::path& d) { writeFile(d / "file", ""); },
         [](const fs::path& d) {
             const int fd = ::open((d / "file").c_str(), O_RDWR | O_CLOEXEC);
             std::string result = "write " + outcome(static_cast<int>(::write(fd, "synced", 6)));
             result += " fsync " + outcome(::fsync(fd));
             result += " fdatasync " + outcome(::fdatasync(fd));
             ::close(fd);
             // fsync needs a descriptor, and a directory can only be opened for reading. Syncing
             // it is a request of its own, apart from the file's.
             const int directory = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             result += " fsync-directory " + outcome(::fsync(directory));
             ::close(directory);
             return result + " " + readFile(d / "file");
         }},
        {"CreateANewFile", [](const fs::path&) {},
         [](const fs::path& d) {
             // Nothing is prepared, so the open itself has to create the file; the listing then
             // shows that it is the only entry.
             const std::string written = writeFile(d / "fresh", "new bytes");
             return written + " " + readFile(d / "fresh") + " " + describeStatus(d / "fresh") + " " + listing(d);
         }},
        {"MakeAndRemoveDirectories",
         [](const fs::path& d) {
             ::mkdir((d / "full").c_str(), 0755);
             writeFile(d / "full" / "inside", "x");
         },
         [](const fs::path& d) {
             std::string result = "mkdir " + outcome(::mkdir((d / "empty").c_str(), 0700));
             result += " " + describeStatus(d / "empty");
             // The directory still holds "inside", so this must fail and leave it in place; after
             // the unlink the same call succeeds. The final listing is empty.
             result += " rmdir-full " + outcome(::rmdir((d / "full").c_str()));
             result += " rmdir-empty " + outcome(::rmdir((d / "empty").c_str()));
             result += " unlink-inside " + outcome(::unlink((d / "full" / "inside").c_str()));
             result += " rmdir-emptied " + outcome(::rmdir((d / "full").c_str()));
             return result + " " + listing(d);
         }},
        {"RenameToAFreeNameAndAcrossDirectories",
         [](const fs::path& d) {
             writeFile(d / "a", "moved");
             ::mkdir((d / "sub").c_str(), 0755);
         },
         [](const fs::path& d) {
             std::string result = outcome(::rename((d / "a").c_str(), (d / "b").c_str()));
             // Moves the file on from the name the first rename gave it, so this works only if
             // that one took effect. The listings end as "sub " and "c ", and the bytes are still
             // "moved".
             result += " " + outcome(::rename((d / "b").c_str(), (d / "sub" / "c").c_str()));
             return result + " " + listing(d) + " / " + listing(d / "sub") + " " + readFile(d / "sub" / "c");
         }},
        {"RenameOverAnExistingFile",
         [](const fs::path& d) {
             writeFile(d / "source", "source bytes");
             writeFile(d / "destination", "old destination");
         },
         [](const fs::path& d) {
             std::string result = outcome(::rename((d / "source").c_str(), (d / "destination").c_str()));
             // The old name must be gone (ENOENT) and the destination must hold "source bytes",
             // with one entry left in the listing.
             result += " " + readFile(d / "destination") + " source " + outcome(::access((d / "source").c_str(), F_OK));
             return result + " " + listing(d);
         }},
        {"RenameWithoutReplacing",
         [](const fs::path& d) {
             writeFile(d / "one", "1");
             writeFile(d / "two", "2");
         },
         [](const fs::path& d) {
             // The first call must fail with EEXIST and change nothing, or the second would have
             // no "one" left to move. Afterwards the listing is "three two " and the two files
             // read "21".
             std::string result = "taken " + outcome(::renameat2(AT_FDCWD, (d / "one").c_str(), AT_FDCWD,
                                                                  (d / "two").c_str(), RENAME_NOREPLACE));
             result += " free " + outcome(::renameat2(AT_FDCWD, (d / "one").c_str(), AT_FDCWD,
                                                       (d / "three").c_str(), RENAME_NOREPLACE));
             return result + " " + listing(d) + " " + readFile(d / "two") + readFile(d / "three");
         }},
        {"HardLinkMadeThroughTheMount", [](const fs::path& d) { writeFile(d / "first", "linked"); },
         [](const fs::path& d) {
             std::string result = outcome(::link((d / "first").c_str(), (d / "second").c_str()));
             result += " " + describeStatus(d / "first") + " | " + describeStatus(d / "second");
             // By now the name exists, so the link must fail with EEXIST. Removing the first name
             // then takes the count from 2 to 1 and leaves the bytes readable through the second.
             result += " exists " + outcome(::link((d / "first").c_str(), (d / "second").c_str()));
             result += " unlink " + outcome(::unlink((d / "first").c_str()));
             return result + " " + describeStatus(d / "second") + " " + readFile(d / "second");
         }},
        {"SymbolicLinkAndReadLink", [](const fs::path& d) { writeFile(d / "target", "pointed at"); },
         [](const fs::path& d) {
             // The relative target is resolved from the link's own directory, so the link's text
             // is the same wherever the tree lies.
             std::string result = outcome(::symlink("target", (d / "link").c_str()));
             char contents[64] = {};
             const ssize_t length = ::readlink((d / "link").c_str(), contents, sizeof contents);
             // readlink adds no ending NUL, so the length sets the end of the string; a failure
             // gives -1 and an empty text.
             result += " readlink " + std::to_string(length) + " " + std::string(contents, length > 0 ? length : 0);
             return result + " through " + readFile(d / "link");
         }},
        {"MakeFifo", [](const fs::path&) {},
         [](const fs::path& d) {
             return outcome(::mkfifo((d / "pipe").c_str(), 0640)) + " " + describeStatus(d / "pipe");
         }},
        {"FiveThousandEntriesListedCompletely",
         [](const fs::path& d) {
             // So many names do not fit into one small reply, so the listing has to be continued
             // from where the last part ended.
             for (int i = 0; i < 5000; ++i) {
                 writeFile(d / ("entry-" + std::to_string(i)), "");
             }
         },
         [](const fs::path& d) {
             // The names sort as text, so the first is "entry-0" and the last "entry-999", not
             // "entry-4999". The count and the fingerprint of the whole list reveal names lost or
             // repeated in between.
             const auto names = listNames(d);
             return std::to_string(names.size()) + " names, first " + names.front() + ", last " + names.back() +
                    " " + fingerprint(joined(names));
         }},
    };
}

}  // namespace ServeTests
