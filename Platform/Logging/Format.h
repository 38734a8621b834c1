#pragma once
// Log message formats, checked against their arguments when the program is
// compiled (internal to the Logging layer; `Logger` is the interface).
//
// Directives:
//   %s        text: std::string, std::string_view, a C string
//   %d        an integer (not bool)
//   %{bool}d  a bool, shown as "true" or "false"
//   %@        an object: an error as std::exception_ptr or as the exception
//             object itself (any class type that is not text)
//   %%        a percent sign
// Any other directive, or a count or type that does not match the arguments,
// does not compile.
//
// Privacy follows the platform's default: text and objects show as
// "<private>" unless private data is enabled (`setPrivateDataEnabled`);
// numbers and booleans always show as they are.

#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace Logging::detail {

enum class Conversion { text, integer, boolean, object };

template <class T>
using Bare = std::remove_cv_t<std::decay_t<T>>;

template <class T>
inline constexpr bool isText = std::is_same_v<Bare<T>, std::string> || std::is_same_v<Bare<T>, std::string_view> ||
                               std::is_same_v<Bare<T>, const char*> || std::is_same_v<Bare<T>, char*>;
template <class T>
inline constexpr bool isBoolean = std::is_same_v<Bare<T>, bool>;
template <class T>
inline constexpr bool isInteger = std::is_integral_v<Bare<T>> && !isBoolean<T>;
template <class T>
inline constexpr bool isObject = std::is_class_v<Bare<T>> && !isText<T>;

template <class T>
constexpr bool fits(Conversion conversion) {
    switch (conversion) {
        case Conversion::text: return isText<T>;
        case Conversion::integer: return isInteger<T>;
        case Conversion::boolean: return isBoolean<T>;
        case Conversion::object: return isObject<T>;
    }
    return false;
}

/// One step through a format: either literal text up to the next directive
/// or one directive. `length` is how many characters of the format it covers.
struct Piece {
    enum class Kind { literal, percent, conversion, invalid } kind;
    std::size_t length;
    Conversion conversion = Conversion::text;
};

constexpr Piece nextPiece(std::string_view rest) {
    if (rest.front() != '%') {
        const std::size_t end = rest.find('%');
        return {Piece::Kind::literal, end == std::string_view::npos ? rest.size() : end};
    }
    const std::string_view after = rest.substr(1);
    if (after.starts_with('%')) {
        return {Piece::Kind::percent, 2};
    }
    if (after.starts_with('s')) {
        return {Piece::Kind::conversion, 2, Conversion::text};
    }
    if (after.starts_with('d')) {
        return {Piece::Kind::conversion, 2, Conversion::integer};
    }
    if (after.starts_with('@')) {
        return {Piece::Kind::conversion, 2, Conversion::object};
    }
    if (after.starts_with("{bool}d")) {
        return {Piece::Kind::conversion, 8, Conversion::boolean};
    }
    return {Piece::Kind::invalid, 1};
}

// Deliberately not constexpr: reaching one of these while a format is checked
// at compile time makes the program ill-formed, and the compiler names it.
void logFormatHasAnUnknownDirective();
void logFormatArgumentCountDiffers();
void logFormatArgumentTypeDiffers();

/// A format string checked against the argument types `Args`.
template <class... Args>
class FormatString {
public:
    template <std::size_t N>
    consteval FormatString(const char (&text)[N]) : text_(text, N - 1) {
        std::array<Conversion, sizeof...(Args) + 1> found{};
        std::size_t count = 0;
        for (std::string_view rest = text_; !rest.empty();) {
            const Piece piece = nextPiece(rest);
            if (piece.kind == Piece::Kind::invalid) {
                logFormatHasAnUnknownDirective();
            }
            if (piece.kind == Piece::Kind::conversion) {
                if (count == sizeof...(Args)) {
                    logFormatArgumentCountDiffers();
                }
                found[count++] = piece.conversion;
            }
            rest.remove_prefix(piece.length);
        }
        if (count != sizeof...(Args)) {
            logFormatArgumentCountDiffers();
        }
        std::size_t index = 0;
        const bool typesFit = (fits<Args>(found[index++]) && ... && true);
        if (!typesFit) {
            logFormatArgumentTypeDiffers();
        }
    }

    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

bool privateDataShown();
std::string describeObject(const std::exception_ptr& error);
std::string describeObject(const std::exception& error);
std::string describeType(const std::type_info& type);

template <class T>
std::string render(const T& value) {
    if constexpr (isBoolean<T>) {
        return value ? "true" : "false";
    } else if constexpr (isInteger<T>) {
        return std::to_string(value);
    } else if constexpr (isText<T>) {
        if (!privateDataShown()) {
            return "<private>";
        }
        if constexpr (std::is_pointer_v<T>) {
            return value ? std::string(value) : std::string("(null)");
        } else {
            return std::string(value);
        }
    } else {
        static_assert(isObject<T>);
        if (!privateDataShown()) {
            return "<private>";
        }
        if constexpr (std::is_same_v<Bare<T>, std::exception_ptr> || std::is_base_of_v<std::exception, Bare<T>>) {
            return describeObject(value);
        } else {
            return describeType(typeid(value));
        }
    }
}

/// Puts the rendered arguments in place of the directives of a checked format.
std::string substitute(std::string_view format, const std::string* arguments, std::size_t count);

template <class... Args>
std::string format(std::string_view text, const Args&... args) {
    const std::array<std::string, sizeof...(Args)> rendered{render(args)...};
    return substitute(text, rendered.data(), rendered.size());
}

}  // namespace Logging::detail
