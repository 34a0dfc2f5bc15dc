// Leak-checker suppressions of test programs: libx265 keeps allocations of
// its own (thread pools, tables) past the encoder's release, and libcrypto
// its per-thread random state of threads still parked at exit (the
// clipboard's temp names are drawn on pool threads). Only allocations made
// inside those libraries are suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libcrypto.so\n"; }
