// Compiled into every test that links VornexTestSupport (an interface source).
//
// libstdc++ is not built with ThreadSanitizer: the reference count of an
// exception_ptr is changed by atomic operations the sanitizer cannot see. An
// error handed from one thread to another (a promise resolved with an error on
// one thread, rethrown and read on another) then looks like a race between the
// reader and whichever thread drops the last reference and frees it. Only that
// release is silenced; races in our own code are still reported.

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
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
#endif
