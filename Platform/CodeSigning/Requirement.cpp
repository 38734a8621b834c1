/*
 * Turns the text of a code-signing requirement into a tree of clauses and tests a signing identity
 * against that tree. Parsing first splits the text into tokens, then a recursive-descent parser
 * builds the nodes. A failure at either stage gives no requirement at all, never a partial one.
 * Testing walks the finished tree recursively and changes nothing in it, so copies of a
 * requirement can share one tree.
 */
#include "Platform/CodeSigning/Requirement.h"

#include <cctype>
#include <vector>

namespace CodeSigning {

// The parser gives a list node at least two operands, none of them null, which is why evaluation
// dereferences them unchecked.
struct Requirement::Node {
    enum class Kind { anyOf, allOf, anchorAppleGeneric, leafOrganisationalUnit, identifier };
    Kind kind;
    std::string value;                              // leafOrganisationalUnit, identifier
    std::vector<std::shared_ptr<const Node>> operands;  // anyOf, allOf
};

namespace {

using Node = Requirement::Node;

// Words and strings are kept apart so that a quoted "and" is never taken for the keyword.
struct Token {
    enum class Kind { word, string, symbol, end };
    Kind kind;
    std::string text;
};

// Splits the text into words, quoted strings and the symbols ( ) [ ] =.
// A string without its closing quote, or a character outside the language,
// makes the whole text unparsable.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
            tokens.push_back({Token::Kind::symbol, std::string(1, c)});
            ++i;
        } else if (c == '"') {
            // For "ab" starting at i = 0 the closing quote is at 3, so the token is the 2
            // characters from 1, and scanning resumes at 4.
            const size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            tokens.push_back({Token::Kind::string, std::string(text.substr(i + 1, close - i - 1))});
            i = close + 1;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') {
            // The dot belongs to a word, so subject.OU arrives as a single token. The cast matters
            // because isalnum is undefined for negative char values.
            const size_t start = i;
            while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.' ||
                                       text[i] == '_' || text[i] == '-')) {
                ++i;
            }
            tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start))});
        } else {
            return std::nullopt;
        }
    }
    // The end token keeps the list from ever being empty, so the parser can look at the current
    // token without a bounds check.
    tokens.push_back({Token::Kind::end, {}});
    return tokens;
}

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::shared_ptr<const Node> parseRequirement() {
        auto root = parseOr(0);
        // Leftover tokens reject the text: identifier "a" "b" fails here although its first clause
        // parsed.
        if (!root || peek().kind != Token::Kind::end) {
            return nullptr;
        }
        return root;
    }

private:
    // Deep enough for any real requirement, shallow enough that hostile
    // nesting cannot exhaust the stack.
    static constexpr int maximumDepth = 64;

    const Token& peek() const { return tokens_[position_]; }
    // Returns the current token and steps past it, except on the end token, where the position
    // stays put.
    const Token& next() { return tokens_[position_ < tokens_.size() - 1 ? position_++ : position_]; }

    // Consumes the token only on a match, so callers can try one alternative after another.
    bool accept(Token::Kind kind, std::string_view text) {
        if (peek().kind == kind && peek().text == text) {
            next();
            return true;
        }
        return false;
    }
    bool expectWord(std::string_view word) { return accept(Token::Kind::word, word); }
    bool expectSymbol(std::string_view symbol) { return accept(Token::Kind::symbol, symbol); }
    std::optional<std::string> expectString() {
        if (peek().kind != Token::Kind::string) {
            return std::nullopt;
        }
        return next().text;
    }

    // Taking its operands from parseAnd makes "and" bind tighter: A or B and C becomes anyOf(A,
    // allOf(B, C)).
    std::shared_ptr<const Node> parseOr(int depth) {
        return parseList(depth, "or", Node::Kind::anyOf, &Parser::parseAnd);
    }
    std::shared_ptr<const Node> parseAnd(int depth) {
        return parseList(depth, "and", Node::Kind::allOf, &Parser::parsePrimary);
    }

    // A lone operand is returned as it is, without a list around it. Depth is passed on unchanged,
    // since only parentheses add to it.
    std::shared_ptr<const Node> parseList(int depth, std::string_view separator, Node::Kind kind,
                                          std::shared_ptr<const Node> (Parser::*operand)(int)) {
        auto first = (this->*operand)(depth);
        if (!first) {
            return nullptr;
        }
        if (!(peek().kind == Token::Kind::word && peek().text == separator)) {
            return first;
        }
        auto list = std::make_shared<Node>(Node{kind, {}, {first}});
        // A chain such as A or B or C becomes one flat list of three. A separator with no operand
        // after it fails the whole parse.
        while (expectWord(separator)) {
            auto more = (this->*operand)(depth);
            if (!more) {
                return nullptr;
            }
            list->operands.push_back(std::move(more));
        }
        return list;
    }

    std::shared_ptr<const Node> parsePrimary(int depth) {
        if (expectSymbol("(")) {
            // 64 nested parentheses parse; the 65th, met at depth 64, is refused. The limit bounds
            // the recursion of evaluate as well.
            if (depth + 1 > maximumDepth) {
                return nullptr;
            }
            auto inner = parseOr(depth + 1);
            if (!inner || !expectSymbol(")")) {
                return nullptr;
            }
            return inner;
        }
        // Each alternative starts with a different token, so once its first word is consumed a
        // mismatch is final and no backtracking is needed.
        if (expectWord("anchor")) {
            if (!expectWord("apple") || !expectWord("generic")) {
                return nullptr;
            }
            return std::make_shared<Node>(Node{Node::Kind::anchorAppleGeneric, {}, {}});
        }
        if (expectWord("certificate")) {
            if (!expectWord("leaf") || !expectSymbol("[") || !expectWord("subject.OU") || !expectSymbol("]") ||
                !expectSymbol("=")) {
                return nullptr;
            }
            auto unit = expectString();
            if (!unit) {
                return nullptr;
            }
            return std::make_shared<Node>(Node{Node::Kind::leafOrganisationalUnit, std::move(*unit), {}});
        }
        if (expectWord("identifier")) {
            auto identifier = expectString();
            if (!identifier) {
                return nullptr;
            }
            return std::make_shared<Node>(Node{Node::Kind::identifier, std::move(*identifier), {}});
        }
        return nullptr;
    }

    std::vector<Token> tokens_;
    size_t position_ = 0;
};

// Stops at the first operand that decides the result. Each leaf clause demands a signed identity
// and there is no negation, so an unsigned one satisfies no requirement that parses.
bool evaluate(const Node& node, const Identity& identity) {
    switch (node.kind) {
    case Node::Kind::anyOf:
        for (const auto& operand : node.operands) {
            if (evaluate(*operand, identity)) {
                return true;
            }
        }
        return false;
    case Node::Kind::allOf:
        for (const auto& operand : node.operands) {
            if (!evaluate(*operand, identity)) {
                return false;
            }
        }
        return true;
    case Node::Kind::anchorAppleGeneric:
        return identity.isSigned() && identity.anchorTrusted;
    case Node::Kind::leafOrganisationalUnit:
        return identity.isSigned() && identity.teamIdentifier == node.value;
    case Node::Kind::identifier:
        return identity.isSigned() && identity.signingIdentifier == node.value;
    }
    // Reached only if the kind holds a value outside the enumeration; the answer is then a
    // refusal.
    return false;
}

}  // namespace

// The root must not be null, as isSatisfied dereferences it; parse checks that before
// constructing.
Requirement::Requirement(std::string text, std::shared_ptr<const Node> root)
    : text_(std::move(text)), root_(std::move(root)) {}

std::optional<Requirement> Requirement::parse(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) {
        return std::nullopt;
    }
    auto root = Parser(std::move(*tokens)).parseRequirement();
    if (!root) {
        return std::nullopt;
    }
    // The text is copied because the caller's view may not outlive the requirement.
    return Requirement(std::string(text), std::move(root));
}

bool Requirement::isSatisfied(const Identity& identity) const {
    return evaluate(*root_, identity);
}

}  // namespace CodeSigning
