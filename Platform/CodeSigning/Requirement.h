#pragma once
// Code-signing requirements: the small language our listeners use to say which
// peers they admit, e.g.
//
//   anchor apple generic and certificate leaf[subject.OU] = "4RWN7XQ2PL"
//       and (identifier "com.orvane.vornex.app" or identifier "...")
//
// Grammar (keywords are case-sensitive; strings are double-quoted, without
// escapes):
//
//   requirement := or
//   or          := and ( "or" and )*
//   and         := primary ( "and" primary )*
//   primary     := "(" or ")"
//                | "anchor" "apple" "generic"
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//                | "identifier" STRING
//
// Anything else does not parse. A requirement is only ever evaluated against
// an `Identity` read from the peer's executable (Identity.h); there is no
// accept-all requirement.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/CodeSigning/Identity.h"

namespace CodeSigning {

class Requirement {
public:
    /// Parses `text`; nothing when it is not a requirement of the grammar above.
    static std::optional<Requirement> parse(std::string_view text);

    /// True when `identity` meets every clause the requirement demands.
    bool isSatisfied(const Identity& identity) const;

    /// The text the requirement was parsed from.
    const std::string& text() const { return text_; }

    struct Node;

private:
    Requirement(std::string text, std::shared_ptr<const Node> root);

    std::string text_;
    std::shared_ptr<const Node> root_;  // immutable, so copies share it
};

}  // namespace CodeSigning
