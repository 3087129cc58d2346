// libFuzzer target for the parameter record readers and the identifier parse. Built apart from
// the normal build (see ./run). The first input byte picks the reader; the rest is its input.
#include "base/panic.hpp"
#include "core/src/model/convert_id.hpp"
#include "core/src/record/record_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace vashtralen;

namespace {

// Every decoded payload is looked at whole, so that a buffer shorter than it claims shows up.
void touch(const TensorPayload& p) {
    volatile std::uint8_t sink = 0;
    const auto* b = reinterpret_cast<const std::uint8_t*>(p.bytes->data());
    for (std::size_t i = 0; i < p.bytes->size(); ++i)
        sink ^= b[i];
    if (reinterpret_cast<std::uintptr_t>(p.bytes->data()) % 16 != 0) __builtin_trap();
    if (p.dtype != ElementType::Float32 && p.dtype != ElementType::QuantizedFloat) __builtin_trap();
}

void touch(const ParamEntry& e) {
    touch(e.tensor);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 7;
    RecordReader r(data + 1, size - 1);
    const std::size_t before = r.left();
    switch (mode) {
    case 0: {
        auto env = read_record_envelope(r);
        if (env) touch(env->item.anchor_strides);
        break;
    }
    case 1: {
        auto layer = read_conv_layer_record(r);
        if (layer) {
            touch(layer->weight);
            if (layer->bias) touch(*layer->bias);
        }
        break;
    }
    case 2: {
        auto entry = read_param_entry(r);
        if (entry) touch(*entry);
        break;
    }
    case 3: {
        auto p = read_float32_payload(r);
        if (p) touch(*p);
        break;
    }
    case 4: {
        auto m = read_record_metadata(r);
        (void)m;
        break;
    }
    case 5: {
        while (r.left() > 0) {
            if (!read_var_int(r) || !read_var_int32(r) || !read_record_text(r)) break;
        }
        break;
    }
    default: {
        const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
        try {
            (void)parse_parameter_id(text);
        } catch (const FuzzPanic& p) {
            if (p.message.empty()) __builtin_trap();
        }
        break;
    }
    }
    if (r.left() > before) __builtin_trap(); // the reader never moves backwards
    return 0;
}
