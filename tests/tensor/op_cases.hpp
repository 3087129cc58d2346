// One table of operation cases, run on every backend: the CPU backend against a double-precision
// reference, the GPU backend against the CPU backend, and bad shapes giving the same fault text on
// both.
#pragma once

#include "tensor/tensor.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vashtralen::test {

// Values of a tensor on the host, in double precision, row-major.
struct Host {
    Shape shape;
    std::vector<double> v;
};

// How far a result may be from what it is compared with.
struct Tolerance {
    enum Kind {
        Relative, // |got - want| <= bound * (1 + |want|) for every element
        Nmse,     // sum (got - want)^2 <= bound * sum want^2 (accumulating ops)
    } kind;
    double bound;
};

template <class B>
using OpCall = std::function<std::vector<Tensor<B>>(const std::vector<Tensor<B>>&)>;

struct OpCase {
    std::string name;
    std::vector<Shape> shapes; // one per input
    unsigned seed;
    float lo, hi; // inputs drawn uniformly from [lo, hi)
    Tolerance tolerance;
    OpCall<Cpu> cpu;
    OpCall<Gpu> gpu;
    std::function<std::vector<Host>(const std::vector<Host>&)> reference;
    // Given values (one list per input) in place of drawn ones: special values (NaN, infinities,
    // the largest finite values, denormals) run through every backend.
    std::vector<std::vector<float>> fixed = {};
};

// A shape an operation cannot take: the exact fault text, the same on every backend.
struct FaultCase {
    std::string name;
    std::vector<Shape> shapes;
    std::string fault;
    OpCall<Cpu> cpu;
    OpCall<Gpu> gpu;
    // The input made on another Device value, when the fault is about devices: the harness
    // appends the names of the two devices, the first operand's first. The processor
    // has one device, so on the CPU backend such a row must run without a fault.
    int elsewhere = -1;
};

const std::vector<OpCase>& op_cases();
const std::vector<FaultCase>& fault_cases();

// The inputs of a case: its fixed values, else values from its seed and range; the same on every
// backend.
std::vector<std::vector<float>> case_inputs(const OpCase& c);

// Empty when got is within tolerance of want, else what differs. NaN matches NaN only.
std::string compare(const std::vector<float>& got, const Host& want, const Tolerance& tolerance);

} // namespace vashtralen::test
