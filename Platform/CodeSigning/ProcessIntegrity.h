#pragma once
// Whether a process runs only the code its files say it runs. On Linux the
// user who starts a program controls what runs inside it: a debugger can
// rewrite it, dynamic-loader variables load the user's libraries into it, and
// it can map any file it can read as code. An identity read from the
// executable file says something about the process only when none of that
// happened.

#include <string_view>

#include "Platform/CodeSigning/PeerProcess.h"
#include "Platform/CodeSigning/ProcessWatch.h"

namespace CodeSigning {

/// How the executable mappings of a process are found: asked of the kernel
/// one by one where it answers such queries (the text otherwise), or read
/// from the text of its maps in every case.
enum class MapsReading { query, text };

/// True when no task of `process` is traced, its environment holds no
/// dynamic-loader injection (`isLoaderInjection`), and every executable
/// mapping is an anchored file (`isAnchoredFile`, the same file the mapping
/// names by device and inode) or the kernel's own [vdso] or [vsyscall].
/// Anything that cannot be read counts against it.
bool runsOnlyAnchoredCode(const PeerProcess& process, MapsReading reading = MapsReading::query);

/// The same, as part of the look `look` at the process: what it already
/// knows (no tracer, no loader variable) is not read again, and what is
/// found is added to it, for `ProcessWatch::remember`. The executable
/// mappings are read in every case.
bool runsOnlyAnchoredCode(const PeerProcess& process, ProcessWatch::Look& look,
                          MapsReading reading = MapsReading::query);

/// True for an environment entry ("NAME=value") that makes the dynamic loader
/// load or look up code: any LD_ variable, GCONV_PATH and GLIBC_TUNABLES.
bool isLoaderInjection(std::string_view entry);

}  // namespace CodeSigning
