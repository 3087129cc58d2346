// Small records for tests: the full element layout with tiny tensors, as bytes or decoded.
#pragma once

#include "base/panic.hpp"
#include "core/src/record/model_record_item.hpp"
#include "record_encoder.hpp"

#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace vashtralen::test {

// A Float32 payload holding values with the given shape.
inline TensorPayload f32_payload(const std::vector<float>& values,
                                 std::vector<std::uint64_t> shape) {
    TensorPayload p;
    p.bytes = std::make_unique<AlignedBuffer>(values.size() * 4);
    if (!values.empty()) std::memcpy(p.bytes->data(), values.data(), values.size() * 4);
    p.shape = std::move(shape);
    p.dtype = ElementType::Float32;
    return p;
}

inline ParamEntry f32_entry(std::string id, const std::vector<float>& values,
                            std::vector<std::uint64_t> shape) {
    return ParamEntry{std::move(id), f32_payload(values, std::move(shape))};
}

// Identifier text of entry i of the tiny record (distinct, valid base32hex).
inline std::string tiny_id(int i) {
    return record_writer::parameter_id_text(0x1000 + static_cast<std::uint64_t>(i));
}

// A decoded item with one value per tensor and the ranks the network's fields have; layer k's
// weight holds k, its bias -k; conv212 has no bias.
inline ModelRecordItem tiny_item() {
    ModelRecordItem item;
    int n = 0;
    item.stage3_scale = f32_entry(tiny_id(n++), {0.5f}, {1, 1, 1, 1});
    item.stage4_scale = f32_entry(tiny_id(n++), {0.25f}, {1, 1, 1, 1});
    item.anchor_points_lt = f32_entry(tiny_id(n++), {1.5f}, {1, 1, 1});
    item.anchor_points_rb = f32_entry(tiny_id(n++), {2.5f}, {1, 1, 1});
    item.anchor_strides = f32_entry(tiny_id(n++), {8.0f}, {1, 1});
    for (int k = 1; k <= kConvLayerCount; ++k) {
        ConvLayerRecord& l = item.conv[static_cast<std::size_t>(k - 1)];
        l.weight = f32_entry(tiny_id(n++), {static_cast<float>(k)}, {1, 1, 1, 1});
        if (k != kConvLayerCount) l.bias = f32_entry(tiny_id(n++), {-static_cast<float>(k)}, {1});
    }
    return item;
}

// The same record as bytes, with the given metadata texts; also reports where elements start.
struct TinyRecord {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> element_start; // one per element
};

inline TinyRecord tiny_record_bytes(const std::vector<std::string>& metadata = {"f32", "i32", "w",
                                                                                "v", "p"}) {
    TinyRecord r;
    record_writer::RecordEncoder enc(r.bytes);
    for (const auto& m : metadata)
        enc.text(m);
    int n = 0;
    std::vector<float> one(1);
    auto entry = [&](float v, const std::vector<std::uint64_t>& shape, std::string& id) {
        one[0] = v;
        id = tiny_id(n++);
        return record_writer::EntryView{id, one, shape};
    };
    std::string id_a, id_b;
    const std::vector<std::uint64_t> r4{1, 1, 1, 1}, r3{1, 1, 1}, r2{1, 1}, r1{1};
    const float constants[5] = {0.5f, 0.25f, 1.5f, 2.5f, 8.0f};
    const std::vector<std::uint64_t>* shapes[5] = {&r4, &r4, &r3, &r3, &r2};
    for (int i = 0; i < 5; ++i) {
        r.element_start.push_back(r.bytes.size());
        enc.param_entry(entry(constants[i], *shapes[i], id_a));
    }
    for (const LastLayer& layer : kLastLayers) {
        r.element_start.push_back(r.bytes.size());
        if (layer.kind == LastLayer::Kind::Upsample) {
            enc.constant_item();
            continue;
        }
        const int k = layer.number;
        id_a = tiny_id(n++);
        std::vector<float> wv = {static_cast<float>(k)};
        record_writer::EntryView wview{id_a, wv, r4};
        if (k != kConvLayerCount) {
            std::vector<float> bv = {-static_cast<float>(k)};
            id_b = tiny_id(n++);
            enc.conv_layer(wview, record_writer::EntryView{id_b, bv, r1});
        } else {
            enc.conv_layer(wview, std::nullopt);
        }
    }
    r.element_start.push_back(r.bytes.size()); // backend
    r.element_start.push_back(r.bytes.size()); // device
    return r;
}

// Runs f with the silent hook installed; the panic's message, or nothing when f returned.
template <class F>
std::optional<std::string> panic_message(F&& f) {
    auto previous = take_panic_hook();
    set_panic_hook(silent_panic_hook());
    auto result = catch_panic([&] { f(); });
    set_panic_hook(previous);
    if (result) return std::nullopt;
    return result.error().message.value_or("");
}

} // namespace vashtralen::test
