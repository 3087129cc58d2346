/*
 * Draws a full parameter set from a seed, tunes it by running the network on two made-up pictures,
 * and encodes the result as a record. Random values come from numbered streams under the one seed,
 * so separate purposes do not disturb each other. Calibration needs a drawn set: it loads it into
 * a model, measures and rescales the layers, reloads, then shifts the class biases. Encoding only
 * reads the set, and one routine serves both the in-memory and the file form.
 */
#include "synthetic_parameters.hpp"

#include "core/src/image/letterbox.hpp"
#include "record_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>
#include <set>

namespace vashtralen::record_writer {

namespace {

// Advances the caller's state, so repeated calls yield successive words of one sequence.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// xoshiro256**: a small, fast generator whose stream is fixed by its seed on every platform.
class Stream {
  public:
    // The multiplier is odd, so different indices under one seed start from different states. The
    // four words come from four different splitmix64 states and therefore differ, which rules out
    // the all-zero state that xoshiro could not leave.
    Stream(std::uint64_t seed, std::uint64_t index) {
        std::uint64_t st = seed ^ (index * 0xd1342543de82ef95ull);
        for (auto& w : s_)
            w = splitmix64(st);
    }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform in [0, 1).
    float unit() { return static_cast<float>(next() >> 40) * 0x1p-24f; }
    // Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
    // rounding cannot reach 1.
    double unit_double() { return static_cast<double>(next() >> 11) * 0x1p-53; }

  private:
    // k must lie in 1..63, as a shift by 64 is undefined; the callers use 7 and 45.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

// Stream indices: one per purpose, so that changing one draw leaves the others as they were.
constexpr std::uint64_t kIdStream = 1;
constexpr std::uint64_t kScaleStream = 2;
constexpr std::uint64_t kLayerStream = 1000; // + 2k for weights, + 2k + 1 for biases
// Well above the layer streams, which end at 1423 for conv211's bias; noise_picture uses the next
// index.
constexpr std::uint64_t kPictureStream = 100000;

// An empty shape gives 1, the element count of a scalar.
std::uint64_t product(const std::vector<std::uint64_t>& shape) {
    std::uint64_t n = 1;
    for (auto d : shape)
        n *= d;
    return n;
}

// The shape must be set first, as it decides how many values are drawn. The stream is taken by
// value, so a caller's own copy does not advance. A draw of 0 maps to -bound and 0.5 maps to 0.
void draw_uniform(StoredTensor& t, float bound, Stream rng) {
    t.values.resize(product(t.shape));
    for (float& v : t.values)
        v = bound * (2.0f * rng.unit() - 1.0f);
}

bool is_qkv(int k) {
    for (const auto& stage : {network::kStage3, network::kStage4})
        for (int i = 1; i <= AttentionStageLayers::kBlocks; ++i)
            if (k == stage.qkv(i)) return true;
    return false;
}

bool is_class_out(int k) {
    return k == network::kHead1.class_out || k == network::kHead2.class_out ||
           k == network::kHead3.class_out;
}

// a rounded to 1/32 in log2.
double round_scale(double a) {
    // For a = 3, log2 is 1.585, times 32 is 50.7, rounded 51, which gives 2^(51/32) = 3.018. The
    // result is within about 1.1 % of a, which must be positive.
    return std::exp2(std::round(std::log2(a) * 32.0) / 32.0);
}

// A convolution's output is linear in weight and bias together, so scaling both by a scales the
// output by a; scaling the weight alone would change the balance between them.
void scale_layer(StoredLayer& layer, double a) {
    const auto f = static_cast<float>(a);
    for (float& v : layer.weight.values)
        v *= f;
    if (layer.bias)
        for (float& v : layer.bias->values)
            v *= f;
}

Tensor<Cpu> tensor_of(const StoredTensor& t) {
    Shape shape(t.shape.begin(), t.shape.end());
    return Tensor<Cpu>::from_vector(t.values, std::move(shape), Device<Cpu>::cpu());
}

// The clamp keeps the result finite: 0 yields about -16.1 instead of minus infinity. log1p keeps
// precision when p is tiny.
double logit_of(double p) {
    p = std::clamp(p, 1e-7, 1.0 - 1e-7);
    return std::log(p) - std::log1p(-p);
}

// The highest class score of one picture, as a logit.
double top_class_logit(const Model<Cpu>& model, Tensor<Cpu> picture) {
    const std::vector<float> out = model.forward(std::move(picture)).to_vector();
    const std::size_t n = static_cast<std::size_t>(network::kAnchors);
    float top = 0.0f;
    // Skips the first four runs of n values and scans the next three, which hold the class scores.
    for (std::size_t i = 4 * n; i < 7 * n; ++i)
        top = std::max(top, out[i]);
    return logit_of(top);
}

Tensor<Cpu> picture_from(std::vector<float> values) {
    return Tensor<Cpu>::from_vector(
        std::move(values), {1, 3, network::kInputSize, network::kInputSize}, Device<Cpu>::cpu());
}

constexpr float kCanvas = kLetterboxGrey / 255.0f;

} // namespace

// Identifiers come from one stream in the order of the calls to named, so inserting a call changes
// the identifiers after it, though not the layer values, which have streams of their own.
SyntheticParameters draw_parameters(std::uint64_t seed) {
    SyntheticParameters p;
    Stream ids(seed, kIdStream);
    std::set<std::uint64_t> used;
    auto named = [&](std::vector<std::uint64_t> shape) {
        StoredTensor t;
        // Draws again on a repeated identifier, so no two tensors of a set share one.
        do {
            t.id = ids.next();
        } while (!used.insert(t.id).second);
        t.id_text = parameter_id_text(t.id);
        t.shape = std::move(shape);
        return t;
    };

    p.stage3_scale = named({1, 768, 1, 1});
    p.stage4_scale = named({1, 768, 1, 1});
    p.anchor_points_lt = named({1, 2, static_cast<std::uint64_t>(network::kAnchors)});
    p.anchor_points_rb = named({1, 2, static_cast<std::uint64_t>(network::kAnchors)});
    p.anchor_strides = named({1, static_cast<std::uint64_t>(network::kAnchors)});

    Stream scales(seed, kScaleStream);
    // Both stages read on from the same stream: stage 3 takes the first 768 draws and stage 4 the
    // next 768.
    for (StoredTensor* s : {&p.stage3_scale, &p.stage4_scale}) {
        s->values.resize(768);
        for (float& v : s->values)
            // One rounding, as the record has always held them (FMA, or its exact emulation).
            v = std::fma(0.1f, scales.unit(), 0.05f);
    }

    const std::size_t n = static_cast<std::size_t>(network::kAnchors);
    std::vector<float> points(2 * n);
    std::vector<float> strides(n);
    std::size_t a = 0;
    // The grids give 16384 + 4096 + 1024 = 21504 anchors, which kAnchors must equal or the writes
    // below miss the table's size. Points are in cells, with x in the first n values and y in the
    // second: anchor 130 is row 1, column 2, so it stores 2.5 and 1.5 with stride 8.
    for (auto [cells, stride] : {std::pair{128, 8.0f}, {64, 16.0f}, {32, 32.0f}}) {
        for (int r = 0; r < cells; ++r)
            for (int c = 0; c < cells; ++c, ++a) {
                points[a] = static_cast<float>(c) + 0.5f;
                points[n + a] = static_cast<float>(r) + 0.5f;
                strides[a] = stride;
            }
    }
    // Both tables hold the same points; the copy has to come before the move empties the source.
    p.anchor_points_lt.values = points;
    p.anchor_points_rb.values = std::move(points);
    p.anchor_strides.values = std::move(strides);

    p.layers.reserve(kConvLayerCount);
    for (int k = 1; k <= kConvLayerCount; ++k) {
        const ConvLayerConfig& c = conv_layer_config(k);
        const std::uint64_t in_per_group = c.in_channels / c.groups;
        // With 64 inputs per group and a 3 x 3 kernel, fan_in is 576 and the bound 1/24.
        const std::uint64_t fan_in = in_per_group * c.kernel_size[0] * c.kernel_size[1];
        const auto bound = static_cast<float>(1.0 / std::sqrt(static_cast<double>(fan_in)));
        StoredLayer layer;
        layer.weight = named({c.out_channels, in_per_group, c.kernel_size[0], c.kernel_size[1]});
        if (c.bias) layer.bias = named({c.out_channels});
        if (k == kConvLayerCount) {
            // The expected bin: weight b for input channel b.
            layer.weight.values.resize(product(layer.weight.shape));
            for (std::size_t b = 0; b < layer.weight.values.size(); ++b)
                layer.weight.values[b] = static_cast<float>(b);
        } else {
            // conv3, for example, draws its weight from stream 1006 and its bias from 1007, so a
            // layer's values do not depend on the sizes of the others.
            draw_uniform(layer.weight, bound, Stream(seed, kLayerStream + 2 * k));
            if (layer.bias)
                draw_uniform(*layer.bias, bound, Stream(seed, kLayerStream + 2 * k + 1));
        }
        p.layers.push_back(std::move(layer));
    }
    return p;
}

// Leaves p unchanged, so calibrate_parameters can load it a second time after rescaling. Layers
// are numbered from 1 in the model but stored from index 0.
void load_into(Model<Cpu>& model, const SyntheticParameters& p) {
    auto put = [](Parameter<Cpu>& param, const StoredTensor& t) {
        param.load(ParameterId(t.id), tensor_of(t));
    };
    put(model.stage3_scale, p.stage3_scale);
    put(model.stage4_scale, p.stage4_scale);
    put(model.anchor_points_lt, p.anchor_points_lt);
    put(model.anchor_points_rb, p.anchor_points_rb);
    put(model.anchor_strides, p.anchor_strides);
    for (int k = 1; k <= kConvLayerCount; ++k) {
        ConvLayer<Cpu>& layer = model.layer(k);
        const StoredLayer& stored = p.layers[static_cast<std::size_t>(k - 1)];
        put(layer.weight, stored.weight);
        if (layer.bias && stored.bias) put(*layer.bias, *stored.bias);
    }
}

Tensor<Cpu> smooth_picture(std::uint64_t seed, std::int64_t content_rows) {
    constexpr std::int64_t size = network::kInputSize;
    Stream rng(seed, kPictureStream);
    std::vector<float> v(3 * size * size, kCanvas);
    // 768 content rows leave 128 rows of canvas grey above and 128 below.
    const std::int64_t top = (size - content_rows) / 2;
    for (int ch = 0; ch < 3; ++ch) {
        struct Wave {
            double fx, fy, phase, amp;
        };
        std::vector<Wave> waves;
        // Braces evaluate their members left to right, which fixes which draw lands in which field
        // on any conforming compiler. Frequencies are 1 to 5 periods per picture width.
        for (int i = 0; i < 6; ++i)
            waves.push_back({1.0 + 4.0 * rng.unit_double(), 1.0 + 4.0 * rng.unit_double(),
                             2.0 * std::numbers::pi * rng.unit_double(),
                             0.06 + 0.1 * rng.unit_double()});
        const double base = 0.3 + 0.4 * rng.unit_double();
        for (std::int64_t y = 0; y < content_rows; ++y) {
            float* row = v.data() + (ch * size + top + y) * size;
            for (std::int64_t x = 0; x < size; ++x) {
                double s = base;
                for (const Wave& w : waves)
                    s += w.amp * std::cos(2.0 * std::numbers::pi *
                                              (w.fx * static_cast<double>(x) +
                                               w.fy * static_cast<double>(y)) /
                                              static_cast<double>(size) +
                                          w.phase);
                // Needed because the base of up to 0.7 plus six waves of up to 0.16 can leave
                // 0..1.
                row[x] = static_cast<float>(std::clamp(s, 0.0, 1.0));
            }
        }
    }
    return picture_from(std::move(v));
}

Tensor<Cpu> flat_picture(float r, float g, float b, std::int64_t content_rows) {
    constexpr std::int64_t size = network::kInputSize;
    std::vector<float> v(3 * size * size, kCanvas);
    const std::int64_t top = (size - content_rows) / 2;
    const float colour[3] = {r, g, b};
    // The content rows of a channel are adjacent in memory, so one fill covers them.
    for (int ch = 0; ch < 3; ++ch)
        std::fill_n(v.begin() + (ch * size + top) * size, content_rows * size, colour[ch]);
    return picture_from(std::move(v));
}

Tensor<Cpu> noise_picture(std::uint64_t seed) {
    Stream rng(seed, kPictureStream + 1);
    std::vector<float> v(3 * network::kInputSize * network::kInputSize);
    for (float& x : v)
        x = rng.unit();
    return picture_from(std::move(v));
}

// Takes freshly drawn parameters and changes them in place. The layers must be scaled before the
// class biases are shifted, since the shift is worked out from the scaled network's scores.
CalibrationReport calibrate_parameters(SyntheticParameters& p, std::uint64_t seed) {
    CalibrationReport report;
    Model<Cpu> model(Device<Cpu>::cpu());
    load_into(model, p);

    // Indexed by layer number; slot 0 is unused and conv212 keeps 1.
    std::vector<double> scale(kConvLayerCount + 1, 1.0);
    double first_top = -1e30;
    const ConvObserver<Cpu> observer = [&](int k, Tensor<Cpu>& y) {
        if (k == kConvLayerCount) return; // conv212 keeps the bin indices
        const std::vector<float> values = y.to_vector();
        const float* v = values.data();
        const std::int64_t count = y.numel();
        double sum = 0.0;
        double sq = 0.0;
        float top = -std::numeric_limits<float>::infinity();
#pragma omp parallel for reduction(+ : sum, sq) reduction(max : top)
        for (std::int64_t i = 0; i < count; ++i) {
            sum += v[i];
            sq += static_cast<double>(v[i]) * v[i];
            top = std::max(top, v[i]);
        }
        const double n = static_cast<double>(count);
        const double mean = sum / n;
        // Rounding can push the variance of a nearly constant output just below zero, hence the
        // max before the root.
        const double sd = std::sqrt(std::max(sq / n - mean * mean, 0.0));
        const double target = is_qkv(k) ? 0.5 : 1.0;
        // A spread of 0.25 with target 1 gives a = 4. An output with practically no spread keeps
        // its scale, which avoids a division by zero.
        const double a = sd > 1e-20 ? round_scale(target / sd) : 1.0;
        scale[static_cast<std::size_t>(k)] = a;
        // Replaces the output the network goes on with, so later layers are measured on the input
        // they will get once the earlier weights are scaled.
        y = mul_scalar(y, static_cast<float>(a));
        // a is positive, so the largest value scales with the rest; the maximum runs over the
        // three heads.
        if (is_class_out(k)) first_top = std::max(first_top, static_cast<double>(top) * a);
        ++report.layers;
    };
    auto t0 = std::chrono::steady_clock::now();
    (void)model.forward_observed(smooth_picture(seed), observer, Path::Fast);
    report.observed_pass_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Until here the factors were applied only to outputs; now they go into the stored values,
    // leaving out conv212.
    for (int k = 1; k < kConvLayerCount; ++k)
        scale_layer(p.layers[static_cast<std::size_t>(k - 1)], scale[static_cast<std::size_t>(k)]);

    // The model still holds the unscaled weights, and the flat picture must be scored with the
    // scaled ones.
    load_into(model, p);
    t0 = std::chrono::steady_clock::now();
    const std::array<double, 2> top{first_top,
                                    top_class_logit(model, flat_picture(0.8f, 0.5f, 0.4f, 768))};
    report.fast_pass_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double middle = (top[0] + top[1]) / 2.0;
    // log(3) is the logit of 0.75. With tops of 4 and 1 the middle is 2.5, and the shift of -1.401
    // rounds to -90/64 = -1.40625, leaving about 2.59 and -0.41 on either side of the threshold.
    const double shift = std::round((std::log(3.0) - middle) * 64.0) / 64.0;
    // One shift for the three heads keeps their scores in the same order. These layers must have a
    // bias, as it is dereferenced unchecked.
    for (int k : {network::kHead1.class_out, network::kHead2.class_out, network::kHead3.class_out})
        for (float& b : p.layers[static_cast<std::size_t>(k - 1)].bias->values)
            b += static_cast<float>(shift);
    // Computed, not measured again: a bias adds directly to the logit.
    for (std::size_t i = 0; i < top.size(); ++i)
        report.top_logits[i] = top[i] + shift;
    report.class_bias_shift = shift;
    return report;
}

namespace {

// Borrows the tensor's text, values and shape, so t must outlive the view.
EntryView view(const StoredTensor& t) {
    return {t.id_text, t.values, t.shape};
}

// Appends to buf and calls flush after each element, which may empty buf because the encoder only
// ever appends. The metadata texts have no flush of their own and leave with the first element.
template <class Sink>
void encode_elements(const SyntheticParameters& p, std::vector<std::uint8_t>& buf, Sink&& flush) {
    RecordEncoder enc(buf);
    enc.text(WriterMetadata::kFloatType);
    enc.text(WriterMetadata::kIntType);
    enc.text(WriterMetadata::kWriterFormat);
    enc.text(WriterMetadata::kWriterVersion);
    enc.text(WriterMetadata::kPrecision);
    for (const StoredTensor* t : {&p.stage3_scale, &p.stage4_scale, &p.anchor_points_lt,
                                  &p.anchor_points_rb, &p.anchor_strides}) {
        enc.param_entry(view(*t));
        flush();
    }
    for (const LastLayer& layer : kLastLayers) {
        if (layer.kind == LastLayer::Kind::Upsample) {
            enc.constant_item();
        } else {
            // Layer numbers start at 1, the vector at 0.
            const StoredLayer& l = p.layers[static_cast<std::size_t>(layer.number - 1)];
            std::optional<EntryView> bias;
            if (l.bias) bias = view(*l.bias);
            enc.conv_layer(view(l.weight), bias);
        }
        flush();
    }
    // backend and device end the record without a byte.
}

} // namespace

// Appends to out without clearing it; the empty flush lets the whole record gather there.
void encode_record(const SyntheticParameters& p, std::vector<std::uint8_t>& out) {
    encode_elements(p, out, [] {});
}

bool write_record_file(const SyntheticParameters& p, const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) return false;
    std::vector<std::uint8_t> buf;
    bool ok = true;
    // A short write is only remembered: encoding runs on to the end and the result is reported
    // once. Clearing after each element keeps memory near the size of the largest one.
    encode_elements(p, buf, [&] {
        if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f.get()) != buf.size())
            ok = false;
        buf.clear();
    });
    // Closing can fail while buffered bytes are written out, so its result counts too. After an
    // earlier failure release is skipped and the unique_ptr closes the file.
    return ok && std::fclose(f.release()) == 0;
}

} // namespace vashtralen::record_writer
