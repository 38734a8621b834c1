#pragma once
// For the test programs that play the FUSE side of a volume: read the volume
// from the command line, ask the broker for it and tell the test what came of
// it, one line on standard output each. They link VornexServe.

#include <cstdio>
#include <optional>
#include <string>

#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/Object.h"
#include "Support/Serve/Rendezvous.h"

namespace VornexTest {

/// Prints `line` and flushes it at once: the test reads it while this
/// program still runs.
inline void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

/// The UUID written in hexadecimal, with or without dashes, or none.
inline std::optional<Foundation::UUID> parseUUID(const std::string& text) {
    Foundation::UUID::Bytes bytes{};
    std::size_t index = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-') {
            continue;
        }
        if (i + 1 >= text.size() || index == bytes.size()) {
            return std::nullopt;
        }
        bytes[index++] = static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
        ++i;
    }
    return index == bytes.size() ? std::optional(Foundation::UUID(bytes)) : std::nullopt;
}

/// "volume-discover" for `volume` at the broker: the module's endpoint, with
/// "discovered" printed; otherwise nothing, with "failed" printed for a
/// reply without "Success" true, or "error" when the connection ended
/// without a reply or none came in time.
inline std::optional<XPC::Object> discoverVolume(const Foundation::UUID& volume) {
    const auto discovery = Serve::discoverVolume(volume);
    switch (discovery.kind) {
        case Serve::Discovery::Kind::ended:
        case Serve::Discovery::Kind::lost: printLine("error"); return std::nullopt;
        case Serve::Discovery::Kind::refused: printLine("failed"); return std::nullopt;
        case Serve::Discovery::Kind::found: break;
    }
    printLine("discovered");
    return discovery.endpoint;
}

}  // namespace VornexTest
