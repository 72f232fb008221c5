// The thread sanitizer's defaults for the programs of a sanitizer build.
//
// Qt is not built with the sanitizer, and its mutexes are futexes the
// sanitizer cannot see, so every hand-over inside Qt (posted events,
// connection lists) would be reported as a race. Accesses made by modules
// that were not instrumented are therefore ignored; everything our own code
// shares between threads is guarded by standard mutexes and atomics, which
// the sanitizer does see. TSAN_OPTIONS given at run time come on top.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
