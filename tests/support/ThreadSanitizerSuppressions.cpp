// Compiled once into VornexTestCommon, which every test program links.
//
// libstdc++ is not built with ThreadSanitizer: the reference count of an
// exception_ptr is changed by atomic operations the sanitizer cannot see. An
// error handed from one thread to another (a promise resolved with an error on
// one thread, rethrown and read on another) then looks like a race between the
// reader and whichever thread drops the last reference and frees it. Only that
// release is silenced; races in our own code are still reported. The
// programs the tests start read the same suppression from
// ThreadSanitizer.supp (scripts/flavour.sh).

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORNEX_TEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VORNEX_TEST_THREAD_SANITIZER 1
#endif

#ifdef VORNEX_TEST_THREAD_SANITIZER
extern "C" const char* __tsan_default_suppressions() {
    // Any frame of an exception_ptr release (inlined destructors included).
    return "race:__exception_ptr\n";
}
#endif
