// Conversion of a decoded record onto a graphics adapter and loading it into a network there (the
// processor adapter here), under the validation layer.
#include "core/src/model/convert.hpp"
#include "core/src/model/load.hpp"
#include "record_fixture.hpp"
#include "tensor/gpu_support.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace vashtralen::test {
namespace {

// Whether another thread can take the device's lock within a few seconds.
bool lock_is_free(const DeviceClient& client) {
    // Uses a second thread, because taking the lock again on the calling thread would not show
    // whether that thread still holds it. The result of lock() is dropped at once.
    auto taken = std::async(std::launch::async, [&] { (void)client.lock(); });
    return taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Adds nothing to its base; it gives the suite its name and takes gpu() from there.
class GpuConvert : public GpuTest {};

TEST_F(GpuConvert, EveryEntryLandsOnTheDeviceWithItsIdAndValues) {
    const DeviceClient client(gpu());
    client.set_allocation_mode(AllocationMode::Persistent); // automatic afterwards all the same
    ModelRecord<Gpu> record = convert_record_item<Gpu>(tiny_item(), gpu());
    EXPECT_EQ(client.allocation_mode(), AllocationMode::Automatic);
    // The conversion must not keep the lock after it returns, or other threads using the device
    // would wait.
    EXPECT_TRUE(lock_is_free(client));

    EXPECT_EQ(record.stage3_scale.id(), parse_parameter_id(tiny_id(0)));
    EXPECT_EQ(record.stage3_scale.value().device(), gpu());
    // Reads the values back from the device, so it checks the upload itself and not just the
    // parameter's description.
    EXPECT_EQ(record.stage3_scale.value().to_vector(), std::vector<float>{0.5f});
    EXPECT_EQ(record.anchor_strides.value().shape(), (Shape{1, 1}));
    EXPECT_EQ(record.anchor_strides.value().to_vector(), std::vector<float>{8.0f});
    const auto layers = record.layers();
    // The first layer, the two on either side of the first constant item, and the last one that
    // has a bias.
    for (int k : {1, 121, 122, 211}) {
        const ConvLayerParams<Gpu>& l = *layers[static_cast<std::size_t>(k - 1)];
        EXPECT_EQ(l.weight.value().to_vector(), std::vector<float>{static_cast<float>(k)}) << k;
        ASSERT_TRUE(l.bias.has_value()) << k;
        EXPECT_EQ(l.bias->value().to_vector(), std::vector<float>{-static_cast<float>(k)}) << k;
        EXPECT_EQ(l.bias->value().shape(), (Shape{1})) << k;
    }
    EXPECT_FALSE(layers.back()->bias.has_value()); // conv212 is stored without one
}

TEST_F(GpuConvert, AWrongRankEndsTheConversionAndLeavesNothingOnTheDevice) {
    const DeviceClient client(gpu());
    // spoil damages one entry of a fresh item; rank and shape are what the report must then name.
    struct Case {
        const char* what;
        std::function<void(ModelRecordItem&)> spoil;
        int rank;
        std::vector<std::uint64_t> shape;
    };
    // The faults lie at different depths, from layer 5 to the last layer, so differing amounts
    // have been created before the panic. The changed shapes still multiply to 1, which matches
    // the one stored value and leaves the rank as the only thing wrong.
    const Case cases[] = {
        {"weight of three dimensions",
         [](ModelRecordItem& i) {
             i.conv[4].weight.tensor.shape = {1, 1, 1};
         },
         4,
         {1, 1, 1}},
        {"bias of two dimensions",
         [](ModelRecordItem& i) {
             i.conv[99].bias->tensor.shape = {1, 1};
         },
         1,
         {1, 1}},
        {"anchor strides of three dimensions",
         [](ModelRecordItem& i) {
             i.anchor_strides.tensor.shape = {1, 1, 1};
         },
         2,
         {1, 1, 1}},
        {"weight of conv212 without dimensions",
         [](ModelRecordItem& i) { i.conv.back().weight.tensor.shape = {}; },
         4,
         {}},
    };
    (void)convert_record_item<Gpu>(tiny_item(), gpu()); // fills the runtime's pools
    // Read after one complete conversion, so memory the runtime keeps for reuse is already part of
    // the baseline.
    const std::uint64_t before = client.memory_in_use();
    for (const Case& c : cases) {
        // Built anew for each case, because the conversion consumes its item.
        ModelRecordItem item = tiny_item();
        c.spoil(item);
        const auto msg =
            panic_message([&] { (void)convert_record_item<Gpu>(std::move(item), gpu()); });
        ASSERT_TRUE(msg) << c.what;
        EXPECT_EQ(*msg, rank_error_report(c.rank, c.shape)) << c.what;
        // Everything made before the fault is released with it.
        EXPECT_EQ(client.memory_in_use(), before) << c.what;
        // Mode and lock have to be restored on the panic path too, otherwise the next case would
        // start from a changed device.
        EXPECT_EQ(client.allocation_mode(), AllocationMode::Automatic) << c.what;
        EXPECT_TRUE(lock_is_free(client)) << c.what;
    }
}

TEST_F(GpuConvert, ALayerWithoutBiasCreatesNothingForIt) {
    const DeviceClient client(gpu());
    // A function rather than a value, since each conversion moves its entry away.
    auto weight = [] { return test::f32_entry("20", {1, 2}, {2, 1, 1, 1}); };
    (void)convert_conv_layer_record<Gpu>(
        ConvLayerRecord{weight(), test::f32_entry("40", {3, 4}, {2})}, gpu()); // fills the pools
    // Waits for queued work, so memory still held by it does not count in the baseline.
    client.synchronize();
    const std::uint64_t before = client.memory_in_use();
    // Memory in use beyond the baseline, measured after the device has caught up. Objects under
    // test must still be alive when it is called.
    auto in_use = [&] {
        client.synchronize();
        return client.memory_in_use() - before;
    };
    std::uint64_t weight_alone = 0;
    {
        const auto w = convert_param_entry<Gpu, 4>(weight(), gpu());
        weight_alone = in_use();
    }
    {
        const auto layer =
            convert_conv_layer_record<Gpu>(ConvLayerRecord{weight(), std::nullopt}, gpu());
        EXPECT_FALSE(layer.bias.has_value());
        // Equal to the cost of the weight by itself, so the absent bias left no empty buffer
        // behind.
        EXPECT_EQ(in_use(), weight_alone);
    }
    // Without this, the equality above could hold as 0 against 0.
    EXPECT_GT(weight_alone, 0u);
    // Both scopes have closed, so their tensors are released and the total is back at the
    // baseline.
    EXPECT_EQ(in_use(), 0u);
    const auto with_bias = convert_conv_layer_record<Gpu>(
        ConvLayerRecord{weight(), test::f32_entry("40", {3, 4}, {2})}, gpu());
    ASSERT_TRUE(with_bias.bias.has_value());
    // "40" is 00100 00000, whose first eight bits are 00100000, so 32.
    EXPECT_EQ(with_bias.bias->id().value(), 32u);
    EXPECT_EQ(with_bias.bias->value().to_vector(), (std::vector<float>{3, 4}));
}

// ---- loading ----

TEST_F(GpuConvert, LoadingOnTheSameDeviceTakesTheStoredTensorOver) {
    int runs = 0;
    // The initialiser counts its runs; none is expected, as the stored tensor replaces the value
    // before it is needed.
    Parameter<Gpu> net(gpu(), {2}, [&](const Device<Gpu>& d) {
        ++runs;
        return Tensor<Gpu>::zeros({2}, d);
    });
    const Tensor<Gpu> stored = Tensor<Gpu>::from_vector({3, 4, 5}, {3}, gpu());
    const Parameter<Gpu> loaded =
        load_parameters(std::move(net), Parameter<Gpu>(ParameterId(7), stored));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(loaded.id().value(), 7u);
    // Unlike the CPU load, which makes its own copy, this shares the storage, so both handles
    // refer to the same device memory.
    EXPECT_EQ(loaded.value().storage(), stored.storage()); // no copy
    EXPECT_EQ(loaded.value().shape(), (Shape{3}));         // the stored shape
}

TEST_F(GpuConvert, DevicesAreComparedByValueAndAValueElsewhereIsMoved) {
    // Two Device values made in different ways are unequal even where they could lead to the same
    // adapter.
    EXPECT_NE(Device<Gpu>::default_adapter(), Device<Gpu>::discrete(0));
    // The same compute state under another Device value counts as another device.
    const Device<Gpu> same_state = Device<Gpu>::existing(DeviceClient(gpu()).id());
    // The rest depends on this inequality: with equal devices the load would take the tensor over
    // and move nothing.
    ASSERT_NE(same_state, gpu());
    const Tensor<Gpu> stored = Tensor<Gpu>::from_vector({1, 2, 3, 4}, {2, 2}, same_state);
    Parameter<Gpu> net(gpu(), {2, 2}, [](const Device<Gpu>& d) {
        return Tensor<Gpu>::zeros({2, 2}, d);
    });
    const Parameter<Gpu> loaded =
        load_parameters(std::move(net), Parameter<Gpu>(ParameterId(9), stored));
    // The network's device wins over the record's, so the result can be used with the network's
    // other tensors.
    EXPECT_EQ(loaded.value().device(), gpu());
    EXPECT_EQ(loaded.value().to_vector(), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(GpuConvert, ANetworkOnTheDeviceTakesEveryFieldFromTheRecord) {
    Model<Gpu> model = Model<Gpu>::create(gpu());
    // Kept before loading, because the load replaces the id along with the value.
    const ParameterId built = model.conv7.weight.id();
    model.load_parameters(convert_record_item<Gpu>(tiny_item(), gpu()));
    EXPECT_NE(model.conv7.weight.id(), built);
    // The seventh layer's weight: 5 + 2 * 6 = 17.
    EXPECT_EQ(model.conv7.weight.id(), parse_parameter_id(tiny_id(5 + 2 * 6)));
    EXPECT_EQ(model.conv7.weight.state(), ParameterState::Loaded);
    EXPECT_EQ(model.conv7.weight.value().to_vector(), std::vector<float>{7.0f});
    EXPECT_EQ(model.anchor_points_rb.value().to_vector(), std::vector<float>{2.5f});
    EXPECT_FALSE(model.conv212.bias.has_value());
    // Loading changes the parameters but not the device the model was created on.
    EXPECT_EQ(model.device, gpu());
}

} // namespace
} // namespace vashtralen::test
