#pragma once
// What the fuzz targets share: stopping on a broken invariant, a log sink
// that drops everything, and the libFuzzer flags a target puts before the
// command line's.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Platform/Logging/Logger.h"

namespace VornexFuzz {

/// Stops the run (a crash libFuzzer reports with the input) unless `condition`.
inline void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

/// A log sink that drops every record: a run logs far too much to read.
class Silent : public Logging::Sink {
public:
    void write(const Logging::Record&) override {}
};

/// For LLVMFuzzerInitialize: silences logging and puts `defaults` before the
/// command line's flags, so that any flag given there comes later and wins.
inline void startWith(int* argc, char*** argv, std::initializer_list<const char*> defaults) {
    Logging::setSink(std::make_shared<Silent>());
    static std::vector<char*> arguments;
    arguments.push_back((*argv)[0]);
    for (const char* flag : defaults) {
        arguments.push_back(const_cast<char*>(flag));  // libFuzzer only reads its arguments
    }
    arguments.insert(arguments.end(), *argv + 1, *argv + *argc);
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size()) - 1;
    *argv = arguments.data();
}

}  // namespace VornexFuzz
