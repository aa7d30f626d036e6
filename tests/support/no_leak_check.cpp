// Linked into the programs that the tests install set-group-ID, in the sanitizer build only:
// LeakSanitizer refuses to run in a set-group-ID process, so their leak check is off.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
