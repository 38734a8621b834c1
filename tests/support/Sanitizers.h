#pragma once
// Which sanitizer this test program was built with. Long end-to-end runs do
// less under one: the programs they drive are built with it too and run
// several times slower, and the sanitizer finds its faults in a short run.

namespace Vornex::Testing {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORNEX_TESTING_THREAD_SANITIZER 1
#endif
#if __has_feature(address_sanitizer)
#define VORNEX_TESTING_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef VORNEX_TESTING_THREAD_SANITIZER
inline constexpr bool underThreadSanitizer = true;
#else
inline constexpr bool underThreadSanitizer = false;
#endif
#ifdef VORNEX_TESTING_ADDRESS_SANITIZER
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif
inline constexpr bool underSanitizer = underThreadSanitizer || underAddressSanitizer;

}  // namespace Vornex::Testing
