#include "Platform/FSKit/Error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "Platform/Base/Fatal.h"
#include "Platform/Foundation/POSIXError.h"

namespace FSKit {

namespace {

// The readable C++ name of `type`, or its mangled name when it has none.
std::string demangled(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

Error::Error(std::string_view domain, int code)
    : domain_(domain), code_(code),
      description_("Error Domain=" + domain_ + " Code=" + std::to_string(code)) {}

Error Error::bridging(const std::exception_ptr& error) {
    Base::precondition(error != nullptr, "an error to bridge");
    try {
        std::rethrow_exception(error);
    } catch (const Error& thrown) {
        return thrown;
    } catch (const CustomError& thrown) {
        return Error(thrown.errorDomain(), thrown.errorCode());
    } catch (const Foundation::POSIXError& thrown) {
        return fs_errorForPOSIXError(thrown.code());
    } catch (const std::exception& thrown) {
        return Error(demangled(typeid(thrown)), 1);
    } catch (...) {
        return Error(unknownDomain, 1);
    }
}

Error fs_errorForPOSIXError(int code) {
    return Error(Error::posixDomain, code);
}

}  // namespace FSKit
