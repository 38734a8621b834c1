#pragma once
// `SharedFailures`: one failure per errno value, made once, as exception
// pointers that everyone who reports that code shares. A failure that travels
// as a value (the error of a FUSE reply, a code an operation reports) is
// usually only looked at for its code; taken from a table like this, its code
// is found by comparing pointers instead of by throwing it again, so an error
// that is an everyday answer (a name not there, an attribute missing) costs
// no unwinding. Any other failure is unknown to the table.

#include <array>
#include <cerrno>
#include <exception>
#include <optional>

namespace Foundation {

class SharedFailures {
public:
    /// The failure of a code, as `make(code)` makes it (never null).
    using Make = std::exception_ptr (*)(int code);

    /// Makes the failure of each code from 1 to the largest errno value.
    explicit SharedFailures(Make make);
    SharedFailures(const SharedFailures&) = delete;
    SharedFailures& operator=(const SharedFailures&) = delete;

    /// The shared failure of `code`; for a code outside errno's range, a
    /// new one of its own.
    std::exception_ptr failure(int code) const;

    /// The code of `failure` when it is one of the table's, without a throw.
    std::optional<int> codeOf(const std::exception_ptr& failure) const noexcept;

private:
    static constexpr int kCodes = EHWPOISON + 1;
    const Make make_;
    std::array<std::exception_ptr, kCodes> failures_;
};

}  // namespace Foundation
