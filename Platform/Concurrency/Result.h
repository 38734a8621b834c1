#pragma once
// The standard result type: a success value or a failure of a declared error
// type, plus the empty type `Void`, the uninhabited failure type `Never` and the
// "any error" failure type `AnyError`.

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace Concurrency {

/// The empty value type (a function that returns nothing, as a value).
struct Void {
    friend bool operator==(Void, Void) = default;
};

/// The failure type of something that cannot fail.
struct Never {
    Never() = delete;
};

/// The failure type "any error": an exception of any type.
using AnyError = std::exception_ptr;

namespace detail {
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Void, T>;
}

template <class T, class E = AnyError>
class Result {
public:
    using Success = detail::Stored<T>;
    using Failure = E;

    static Result success(Success value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result success()
        requires std::is_void_v<T> || std::is_same_v<T, Void>
    {
        return Result(std::in_place_index<0>, Void{});
    }
    template <class Error>
        requires(!std::is_same_v<E, Never>)
    static Result failure(Error error) {
        if constexpr (std::is_same_v<E, AnyError>) {
            if constexpr (std::is_same_v<std::decay_t<Error>, std::exception_ptr>) {
                return Result(std::in_place_index<1>, std::move(error));
            } else {
                return Result(std::in_place_index<1>, std::make_exception_ptr(std::move(error)));
            }
        } else {
            return Result(std::in_place_index<1>, E(std::move(error)));
        }
    }

    /// Runs `body()` and captures its value or its error of type E. Other
    /// exceptions pass through: a body may only throw its declared type.
    template <class Body>
    static Result catchingSync(Body&& body) {
        if constexpr (std::is_same_v<E, Never>) {
            return fromValueOf(body);
        } else if constexpr (std::is_same_v<E, AnyError>) {
            try {
                return fromValueOf(body);
            } catch (...) {
                return Result(std::in_place_index<1>, std::current_exception());
            }
        } else {
            try {
                return fromValueOf(body);
            } catch (const E& error) {
                return Result(std::in_place_index<1>, error);
            }
        }
    }

    bool isSuccess() const noexcept { return storage_.index() == 0; }

    /// The success value, or throws the failure.
    Success get() && {
        if (storage_.index() != 0) {
            throwFailure();
        }
        return std::get<0>(std::move(storage_));
    }
    const Success& get() const& {
        if (storage_.index() != 0) {
            throwFailure();
        }
        return std::get<0>(storage_);
    }

    const Success* successValue() const noexcept { return std::get_if<0>(&storage_); }
    template <class F = E>
        requires(!std::is_same_v<F, Never>)
    const F* failureValue() const noexcept {
        return std::get_if<1>(&storage_);
    }

    /// The failure as an exception pointer (null on success).
    std::exception_ptr exception() const {
        if constexpr (std::is_same_v<E, Never>) {
            return nullptr;
        } else if constexpr (std::is_same_v<E, AnyError>) {
            return storage_.index() == 1 ? std::get<1>(storage_) : nullptr;
        } else {
            return storage_.index() == 1 ? std::make_exception_ptr(std::get<1>(storage_)) : nullptr;
        }
    }

private:
    using Storage = std::conditional_t<std::is_same_v<E, Never>, std::variant<Success>, std::variant<Success, E>>;

    template <std::size_t I, class V>
    Result(std::in_place_index_t<I> index, V&& value) : storage_(index, std::forward<V>(value)) {}

    template <class Body>
    static Result fromValueOf(Body& body) {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return Result(std::in_place_index<0>, Success{});
        } else {
            return Result(std::in_place_index<0>, body());
        }
    }

    [[noreturn]] void throwFailure() const {
        if constexpr (std::is_same_v<E, Never>) {
            std::terminate();
        } else if constexpr (std::is_same_v<E, AnyError>) {
            std::rethrow_exception(std::get<1>(storage_));
        } else {
            throw std::get<1>(storage_);
        }
    }

    Storage storage_;
};

}  // namespace Concurrency
