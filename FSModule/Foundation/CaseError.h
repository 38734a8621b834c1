#pragma once
// `CaseError<Derived>`: an error that is one case of an enumeration and
// carries nothing else. It is compared and hashed by case; its text is the
// way the platform bridges such an error, the qualified type name as domain
// and the case's position as code:
//
//   class BrokerError final : public ZKFoundation::CaseError<BrokerError> {
//   public:
//       enum Case { overridden, timeout };      // positions from 0, in order
//       static constexpr int caseCount = 2;
//       static constexpr std::string_view domain = "ZKBroker.Broker.Error";
//       static constexpr std::string_view description = "";  // after the code
//       BrokerError(Case value) noexcept : CaseError(value) {}
//   };
//
// what() is then "Error Domain=ZKBroker.Broker.Error Code=1" for `timeout`.

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace ZKFoundation {

template <class Derived>
class CaseError : public std::exception {
public:
    /// The case.
    auto value() const noexcept { return static_cast<typename Derived::Case>(code_); }
    /// The case's position, the bridged error's code.
    int code() const noexcept { return code_; }

    /// "Error Domain=<domain> Code=<code>" followed by the type's description.
    const char* what() const noexcept override {
        static const auto texts = [] {
            std::array<std::string, Derived::caseCount> result;
            for (int code = 0; code < Derived::caseCount; ++code) {
                result[code] = "Error Domain=" + std::string(Derived::domain) + " Code=" + std::to_string(code) +
                               std::string(Derived::description);
            }
            return result;
        }();
        return code_ >= 0 && code_ < Derived::caseCount ? texts[code_].c_str() : Derived::domain.data();
    }

    friend bool operator==(const Derived& lhs, const Derived& rhs) noexcept { return lhs.code() == rhs.code(); }

protected:
    explicit CaseError(int code) noexcept : code_(code) {}

private:
    int code_;
};

}  // namespace ZKFoundation

/// Every case error hashes by its case.
template <class Error>
    requires std::derived_from<Error, ZKFoundation::CaseError<Error>>
struct std::hash<Error> {
    std::size_t operator()(const Error& error) const noexcept { return std::hash<int>()(error.code()); }
};
