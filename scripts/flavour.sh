# shellcheck shell=bash
# Sourced by scripts/test and scripts/test-under-load: how each flavour is
# configured, built and run, so that both scripts build and run the same way.
#   flavour_build FLAVOUR JOBS   configures and builds build/FLAVOUR
#   flavour_ctest FLAVOUR ARGS…  runs ctest on build/FLAVOUR with ARGS
# Both return non-zero on failure; an unknown flavour exits with status 2.

flavour_build() {
  local flavour=$1 jobs=$2
  local dir="build/$flavour" target=all
  local args=(-G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  case "$flavour" in
    debug) args+=(-DSANITIZE=) ;;
    asan)  args+=(-DSANITIZE=asan -DVORNEX_BUILD_BENCHMARKS=OFF) ;;
    tsan)  args+=(-DSANITIZE=tsan -DVORNEX_BUILD_BENCHMARKS=OFF) ;;
    fuzz)  args+=(-DSANITIZE=fuzz -DVORNEX_BUILD_BENCHMARKS=OFF)
           target=fuzzers ;;
    *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
  esac
  cmake "${args[@]}" >/dev/null && cmake --build "$dir" --target "$target" -j "$jobs"
}

flavour_ctest() {
  local flavour=$1; shift
  local filter=() runner=()
  [[ $flavour == fuzz ]] && filter=(-R '^fuzz\.')
  # TSan needs a fixed address-space layout on kernels with high mmap entropy.
  # The programs a test starts are not linked with the test programs'
  # suppressions: they read them from the file (libstdc++'s uninstrumented
  # exception_ptr reference count, tests/support/ThreadSanitizerSuppressions.cpp).
  [[ $flavour == tsan ]] &&
    runner=(env "TSAN_OPTIONS=suppressions=$PWD/tests/support/ThreadSanitizer.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
            setarch "$(uname -m)" -R)
  "${runner[@]}" ctest --test-dir "build/$flavour" "${filter[@]}" "$@"
}
