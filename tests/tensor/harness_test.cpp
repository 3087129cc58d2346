// The table of operation cases run three ways: the CPU backend against the double-precision
// reference, the GPU backend against the CPU backend, and the bad shapes giving the same fault text
// on both. Every input is tried in each storage variant the backend has.
#include "gpu_support.hpp"
#include "op_cases.hpp"
#include "storage_variants.hpp"

#include <cctype>

namespace vashtralen::test {
namespace {

std::vector<Host> host_inputs(const OpCase& c, const std::vector<std::vector<float>>& values) {
    std::vector<Host> in;
    for (std::size_t i = 0; i < values.size(); ++i)
        in.push_back(Host{c.shapes[i], std::vector<double>(values[i].begin(), values[i].end())});
    return in;
}

template <class B>
void expect_outputs(const std::vector<Tensor<B>>& got, const std::vector<Host>& want,
                    const Tolerance& tolerance, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].shape(), want[k].shape) << what << ", output " << k;
        const std::string why = compare(got[k].to_vector(), want[k], tolerance);
        EXPECT_TRUE(why.empty()) << what << ", output " << k << ": " << why;
    }
}

// The panic text of f, or "no panic".
template <class F>
std::string fault_of(F&& f) {
    auto previous = take_panic_hook();
    set_panic_hook(silent_panic_hook());
    auto r = catch_panic([&] { (void)f(); });
    set_panic_hook(previous);
    if (r) return "no panic";
    return r.error().message.value_or("a panic without a message");
}

std::string test_name(const std::string& name) {
    std::string s = name;
    for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s;
}

std::vector<std::size_t> indices(std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = i;
    return v;
}

std::string op_case_name(const ::testing::TestParamInfo<std::size_t>& info) {
    return test_name(op_cases()[info.param].name);
}
std::string fault_case_name(const ::testing::TestParamInfo<std::size_t>& info) {
    return test_name(fault_cases()[info.param].name);
}

// ---- CPU against the reference ----

class CpuAgainstReference : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CpuAgainstReference, InEveryStorage) {
    const OpCase& c = op_cases()[GetParam()];
    const auto values = case_inputs(c);
    const auto want = c.reference(host_inputs(c, values));
    for (const std::string& variant : StorageVariants<Cpu>::names()) {
        bool applies = variant == "plain";
        for (const Shape& s : c.shapes)
            applies = applies || StorageVariants<Cpu>::applies(variant, s);
        if (!applies) continue;
        std::vector<T> in;
        for (std::size_t i = 0; i < values.size(); ++i)
            in.push_back(StorageVariants<Cpu>::make(variant, values[i], c.shapes[i]));
        expect_outputs(c.cpu(in), want, c.tolerance, c.name + " with " + variant + " inputs");
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, CpuAgainstReference, ::testing::ValuesIn(indices(op_cases().size())),
                         op_case_name);

// ---- GPU against the CPU ----

class GpuAgainstCpu : public GpuTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(GpuAgainstCpu, InEveryStorage) {
    const OpCase& c = op_cases()[GetParam()];
    const auto values = case_inputs(c);
    std::vector<T> cpu_in;
    for (std::size_t i = 0; i < values.size(); ++i)
        cpu_in.push_back(T::from_vector(values[i], c.shapes[i], cpu()));
    std::vector<Host> want;
    for (const T& y : c.cpu(cpu_in)) {
        const auto v = y.to_vector();
        want.push_back(Host{y.shape(), std::vector<double>(v.begin(), v.end())});
    }
    for (const std::string& variant : StorageVariants<Gpu>::names()) {
        std::vector<Tensor<Gpu>> in;
        for (std::size_t i = 0; i < values.size(); ++i)
            in.push_back(StorageVariants<Gpu>::make(variant, values[i], c.shapes[i], gpu()));
        expect_outputs(c.gpu(in), want, c.tolerance, c.name + " with " + variant + " inputs");
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, GpuAgainstCpu, ::testing::ValuesIn(indices(op_cases().size())),
                         op_case_name);

// ---- the same fault on both ----

class FaultOnCpu : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultOnCpu, NamesOperationAndShapes) {
    const FaultCase& c = fault_cases()[GetParam()];
    std::vector<T> in;
    for (const Shape& s : c.shapes)
        in.push_back(T::zeros(s, cpu()));
    // Every processor Device value is the one device: a row about devices has nothing to refuse.
    EXPECT_EQ(fault_of([&] { return c.cpu(in); }), c.elsewhere < 0 ? c.fault : "no panic");
}

INSTANTIATE_TEST_SUITE_P(Shapes, FaultOnCpu, ::testing::ValuesIn(indices(fault_cases().size())),
                         fault_case_name);

class SameFaultOnGpu : public GpuTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SameFaultOnGpu, AsOnCpu) {
    const FaultCase& c = fault_cases()[GetParam()];
    // The other device is the same compute state under a second value: refused all the same,
    // since devices are told apart by value.
    const Device<Gpu> other = Device<Gpu>::existing(DeviceClient(gpu()).id());
    std::vector<Tensor<Gpu>> in;
    for (std::size_t i = 0; i < c.shapes.size(); ++i)
        in.push_back(Tensor<Gpu>::zeros(c.shapes[i], int(i) == c.elsewhere ? other : gpu()));
    std::string want = c.fault;
    if (c.elsewhere >= 0) {
        const std::size_t differs = c.elsewhere == 0 ? 1 : c.elsewhere; // from the first operand
        want += " (" + in[0].device().name() + " and " + in[differs].device().name() + ")";
    }
    EXPECT_EQ(fault_of([&] { return c.gpu(in); }), want);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SameFaultOnGpu, ::testing::ValuesIn(indices(fault_cases().size())),
                         fault_case_name);

} // namespace
} // namespace vashtralen::test
