// Leak-checker suppressions of test programs that run the encoders: libx265
// keeps allocations of its own (thread pools, tables) past the encoder's
// release. Only the library's own frames are suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
