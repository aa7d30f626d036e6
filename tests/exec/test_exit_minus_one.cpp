// Spawned by the runner tests: only the low 8 bits of an exit code reach the parent.
#include <cstdlib>

int main() {
    std::exit(-1);
}
