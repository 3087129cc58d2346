// Restarts itself as a program's main does, then prints its arguments.
#include "tensor/cpu_runtime.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    vashtralen::restart_with_sleeping_waits(argv);
    std::printf("args:");
    for (int i = 1; i < argc; ++i)
        std::printf(" [%s]", argv[i]);
    std::printf("\n");
    // A parallel region, so that the runtime's settings are the ones a pass would have.
    return vashtralen::processor_threads() > 0 ? 0 : 1;
}
