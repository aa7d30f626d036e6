// A library with no code worth running: the running-code tests preload copies of it from
// places the daemon must and must not trust.
extern "C" int quillfenTestPreloadMarker() {
    return 1;
}
