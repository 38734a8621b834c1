/*
 * Backs a buffer with one reference-counted Storage that holds an address, a byte count and the
 * deallocator that releases them. Copies of a Data and the regions it hands out share that
 * Storage, so the deallocator runs when the last of them goes. A Data made empty has no Storage at
 * all, and its accessors then answer with zero, an empty span or a null region.
 */
#include "FSModule/Channel/Data/Data.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/Base/Fatal.h"

namespace ZKChannel {

class Data::Storage final : public DiscontiguousDataRegion {
public:
    Storage(void* bytes, std::size_t count, Deallocator deallocator)
        : bytes_(bytes), count_(count), deallocator_(std::move(deallocator)) {}

    ~Storage() override { deallocator_(bytes_, count_); }

    std::span<const std::byte> bytes() const noexcept override {
        return {static_cast<const std::byte*>(bytes_), count_};
    }

private:
    void* bytes_;
    std::size_t count_;
    Deallocator deallocator_;
};

Data::Deallocator Data::Deallocator::free() {
    return Deallocator([](void* bytes, std::size_t) { std::free(bytes); });
}

Data::Deallocator Data::Deallocator::none() {
    return Deallocator(Function{});
}

Data::Deallocator Data::Deallocator::custom(Function function) {
    return Deallocator(std::move(function));
}

void Data::Deallocator::operator()(void* bytes, std::size_t count) const {
    // An empty function means the memory is left alone. Calling it unchecked would throw
    // std::bad_function_call, and from the Storage destructor that would end the process.
    if (function_) {
        function_(bytes, count);
    }
}

Data::Data(std::span<const std::byte> buffer) {
    if (buffer.data() == nullptr || buffer.empty()) {
        return;
    }
    void* copy = std::malloc(buffer.size());
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(copy, buffer.data(), buffer.size());
    storage_ = std::make_shared<const Storage>(copy, buffer.size(), Deallocator::free());
}

Data::Data(void* bytes, std::size_t count, Deallocator deallocator) {
    Base::precondition(bytes != nullptr, "Data requires a base address");
    try {
        // make_shared allocates before it builds the Storage, so when that allocation throws,
        // `deallocator` has not been moved from and the handler below can still call it.
        storage_ = std::make_shared<const Storage>(bytes, count, std::move(deallocator));
    } catch (...) {
        // The memory was handed over: release it even when wrapping it failed.
        deallocator(bytes, count);
        throw;
    }
}

std::shared_ptr<const DiscontiguousDataRegion> Data::region() const noexcept {
    return storage_;
}

std::ptrdiff_t Data::count() const noexcept {
    return storage_ ? storage_->count() : 0;
}

std::span<const std::byte> Data::bytes() const noexcept {
    return storage_ ? storage_->bytes() : std::span<const std::byte>{};
}

}  // namespace ZKChannel
