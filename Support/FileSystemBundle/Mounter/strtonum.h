#pragma once
// Number parsing with the error reporting the mount helper relies on: errno
// is EINVAL when no digits were converted and ERANGE on overflow (the C
// library's strtol alone leaves errno untouched when nothing converts).

#include <cerrno>
#include <cstdlib>

inline long parse_long(const char *text, char **end = nullptr) {
    char *stop = nullptr;
    errno = 0;
    long value = std::strtol(text, &stop, 10);
    if (stop == text && errno == 0) errno = EINVAL;
    if (end) *end = stop;
    return value;
}

inline unsigned long parse_ulong(const char *text) {
    char *stop = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &stop, 10);
    if (stop == text && errno == 0) errno = EINVAL;
    return value;
}
