#include "tensor/tensor.hpp"

#include <algorithm>
#include <omp.h>

namespace vashtralen {

// OpenMP keeps the thread count per calling thread, and oneDNN and our own loops read it there.
int processor_threads() {
    return omp_get_max_threads();
}

int processor_thread_share(std::size_t passes) {
    const auto n = static_cast<std::size_t>(processor_threads());
    return static_cast<int>(std::max<std::size_t>(1, n / std::max<std::size_t>(1, passes)));
}

ProcessorThreadLimit::ProcessorThreadLimit(int threads) : previous_(omp_get_max_threads()) {
    omp_set_num_threads(std::max(1, threads));
}

ProcessorThreadLimit::~ProcessorThreadLimit() {
    omp_set_num_threads(previous_);
}

} // namespace vashtralen
