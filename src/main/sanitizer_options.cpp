// GLib allocates from its library constructor and never frees it (the WebRTC stack loads it);
// LeakSanitizer reports that once per run. Only leaks made while libraries load are excused,
// which needs whole stacks of allocations to tell them apart.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// The excused leaks are not listed at exit: the program's own last lines stay its last lines.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
