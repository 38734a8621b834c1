/*
 * Turns a captured exception into an Error with a domain and a code. Bridging first asks whether
 * the exception is a shared failure whose code is already known, and rethrows it to sort it by
 * type only when it is not. POSIX codes from either route go through fs_errorForPOSIXError, which
 * also builds the shared failures.
 */
#include "Platform/FSKit/Error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>

#include "Platform/Base/Fatal.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/Foundation/SharedFailures.h"

namespace FSKit {

namespace {

// The readable C++ name of `type`, or its mangled name when it has none.
std::string demangled(const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, so free must release it, not delete.
    const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

const Foundation::SharedFailures& sharedPOSIXErrors() {
    // Made once and never destroyed, as Foundation's own.
    static const Foundation::SharedFailures& failures =
        *new Foundation::SharedFailures([](int code) { return std::make_exception_ptr(fs_errorForPOSIXError(code)); });
    return failures;
}

}  // namespace

// description_ is built from domain_, which must therefore stay declared before it in the class.
Error::Error(std::string_view domain, int code)
    : domain_(domain), code_(code),
      description_("Error Domain=" + domain_ + " Code=" + std::to_string(code)) {}

Error Error::bridging(const std::exception_ptr& error) {
    Base::precondition(error != nullptr, "an error to bridge");
    // The everyday failures, known without a throw.
    std::optional<int> code = sharedPOSIXErrors().codeOf(error);
    if (!code) {
        code = Foundation::POSIXError::sharedCode(error);
    }
    if (code) {
        return fs_errorForPOSIXError(*code);
    }
    try {
        std::rethrow_exception(error);
    } catch (const Error& thrown) {
        return thrown;
    } catch (const CustomError& thrown) {
        // Caught ahead of std::exception: a type deriving from both would otherwise match there
        // and lose its own domain and code.
        return Error(thrown.errorDomain(), thrown.errorCode());
    } catch (const Foundation::POSIXError& thrown) {
        return fs_errorForPOSIXError(thrown.code());
    } catch (const std::exception& thrown) {
        // std::exception is polymorphic, so typeid yields the thrown object's own type here.
        return Error(demangled(typeid(thrown)), 1);
    } catch (...) {
        return Error(unknownDomain, 1);
    }
}

std::exception_ptr Error::sharedPOSIX(int code) { return sharedPOSIXErrors().failure(code); }

Error fs_errorForPOSIXError(int code) {
    return Error(Error::posixDomain, code);
}

}  // namespace FSKit
