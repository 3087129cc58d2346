// last: the detection network, a 1024 x 1024 picture in, 21504 scored anchor boxes out.
// Its fields, their construction and the forward pass are one template over the tensor backend,
// instantiated for Cpu and Gpu in last.cpp; the fields follow VASHTRALEN_LAST_LAYERS, the one
// layer list that the parameter record follows too.
#pragma once

#include "core/src/record/last_layers.hpp"
#include "tensor/parameter.hpp"
#include "tensor/tensor.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace vashtralen {

// Convolution padding: none, or zeros added above/below (rows) and left/right (cols).
struct Padding {
    enum class Kind { Valid, Explicit };
    Kind kind = Kind::Valid;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    static constexpr Padding valid() { return {}; }
    static constexpr Padding explicit_size(std::uint64_t r, std::uint64_t c) {
        return {Kind::Explicit, r, c};
    }
    friend constexpr bool operator==(const Padding&, const Padding&) = default;
};

// Kaiming-uniform weight initialiser on the fan-in: values in [-b, b] with
// b = gain * sqrt(3) / sqrt(fan_in).
struct KaimingUniform {
    double gain = 0.0;
    bool fan_out_only = false; // the fan-out variant; never used by this network

    double bound(std::uint64_t fan_in, std::uint64_t fan_out) const;
};

// Gain 1/sqrt(3), as the exact double the network was trained with.
KaimingUniform network_initialiser();

struct ConvLayerConfig {
    std::uint64_t in_channels = 0;
    std::uint64_t out_channels = 0;
    std::array<std::uint64_t, 2> kernel_size{1, 1};
    std::array<std::uint64_t, 2> stride{1, 1};
    std::array<std::uint64_t, 2> dilation{1, 1};
    std::uint64_t groups = 1;
    Padding padding;
    bool bias = true;
    KaimingUniform initializer;
};

// The configuration of conv1 .. conv212; index k - 1 holds conv k.
const std::array<ConvLayerConfig, kConvLayerCount>& conv_layer_configs();
const ConvLayerConfig& conv_layer_config(int k);
// Whether the forward pass applies SiLU right after conv k.
bool silu_after(int k);

template <class B>
struct ConvLayer {
    Parameter<B> weight;
    std::optional<Parameter<B>> bias;
    std::array<std::uint64_t, 2> stride{1, 1};
    std::array<std::uint64_t, 2> kernel_size{1, 1};
    std::array<std::uint64_t, 2> dilation{1, 1};
    std::uint64_t groups = 1;
    Padding padding;

    // Draws the weight's identifier, then the bias's; allocates nothing.
    static ConvLayer create(const ConvLayerConfig& config, const Device<B>& device);

    Conv2dParams conv_params() const;
    // The plain convolution with bias (no activation).
    Tensor<B> forward(const Tensor<B>& x) const;
};

struct NearestUpsample {
    enum class Mode { Nearest, Bilinear, Bicubic };
    std::optional<std::array<std::uint64_t, 2>> output_size;
    std::optional<std::array<float, 2>> scale_factors;
    Mode mode = Mode::Nearest;

    // No output size, scale 2.0 x 2.0, nearest.
    static NearestUpsample doubling();

    // Output rows and columns for an input of h x w; panics on an invalid setting.
    std::array<std::int64_t, 2> output_extent(std::int64_t h, std::int64_t w) const;

    template <class B>
    Tensor<B> forward(const Tensor<B>& x) const;
};

// Marker of the tensor backend a model runs on; holds no data.
template <class B>
struct BackendMarker {};

// Which implementation of the operations a pass uses: Fast (fused convolution epilogues,
// the band attention kernel) or Reference (the plain operations one by one, as the network
// is defined). Both give the same values to float accuracy.
enum class Path { Fast, Reference };

// Roles of the layers of the block kinds, as conv numbers.
struct DualPathLayers {
    int cv_a, cv_b, pair1_first, pair1_second, pair2_first, pair2_second, merge;
};
// SplitStage and ChainStage share the roles; their wiring differs.
struct StageLayers {
    int entry;
    DualPathLayers block1, block2;
    int exit;
};
struct HeadLayers {
    int box1, box2, box_out, class_dw1, class_pw1, class_dw2, class_pw2, class_out;
};
struct StemLayers {
    int first, second;
};
// The sizes of an AttentionBlock: kHeads heads of kAttentionHeadWidth channels, whose query, key
// and value the qkv layer yields side by side for each head; the map is cut into bands of rows.
struct AttentionGeometry {
    static constexpr std::int64_t kHeads = 12;
    static constexpr std::int64_t kChannels = kHeads * kAttentionHeadWidth;
    static constexpr std::int64_t kQkvPerHead = 3 * kAttentionHeadWidth;
    static constexpr std::int64_t kQkvChannels = kHeads * kQkvPerHead;
    std::int64_t bands, height, width;
};
// An AttentionStage: the entry, kBlocks AttentionBlocks of kBlockLayers consecutive layers each
// (qkv, positional, proj, mlp1, mlp2), then the exit, which reads the entry's output and that of
// every kGatherEvery-th block.
struct AttentionStageLayers {
    static constexpr int kBlocks = 8;
    static constexpr int kBlockLayers = 5;
    static constexpr int kGatherEvery = 2;
    int entry;
    AttentionGeometry geometry;

    // The qkv layer of block i (1 .. kBlocks).
    constexpr int qkv(int i) const { return entry + 1 + kBlockLayers * (i - 1); }
    constexpr int exit() const { return qkv(kBlocks + 1); }
};

namespace network {
inline constexpr StemLayers kStem{1, 2};
inline constexpr StageLayers kStage1{3, {4, 5, 6, 7, 8, 9, 10}, {11, 12, 13, 14, 15, 16, 17}, 18};
inline constexpr StageLayers kStage2{
    20, {21, 22, 23, 24, 25, 26, 27}, {28, 29, 30, 31, 32, 33, 34}, 35};
inline constexpr AttentionStageLayers kStage3{37, {4, 64, 64}};
inline constexpr AttentionStageLayers kStage4{80, {1, 32, 32}};
inline constexpr StageLayers kNeck1{
    122, {123, 124, 125, 126, 127, 128, 129}, {130, 131, 132, 133, 134, 135, 136}, 137};
inline constexpr StageLayers kNeck2{
    138, {139, 140, 141, 142, 143, 144, 145}, {146, 147, 148, 149, 150, 151, 152}, 153};
inline constexpr StageLayers kNeck3{
    159, {162, 163, 165, 167, 168, 169, 170}, {171, 172, 173, 174, 175, 176, 177}, 178};
inline constexpr StageLayers kNeck4{
    184, {187, 188, 190, 192, 193, 194, 195}, {196, 197, 198, 199, 200, 201, 202}, 203};
inline constexpr HeadLayers kHead1{155, 157, 160, 156, 158, 161, 164, 166};
inline constexpr HeadLayers kHead2{180, 182, 185, 181, 183, 186, 189, 191};
inline constexpr HeadLayers kHead3{204, 206, 208, 205, 207, 209, 210, 211};
// The stride-2 layers that halve the map in front of a stage.
inline constexpr int kDownStage2 = 19;
inline constexpr int kDownStage3 = 36;
inline constexpr int kDownStage4 = 79;
inline constexpr int kDownNeck3 = 154;
inline constexpr int kDownNeck4 = 179;
// decode_boxes: the expected bin of each box side.
inline constexpr int kExpectedBin = 212;
// A head's output rows: kBoxBins bins for each of the kBoxSides box sides, then the class logits.
inline constexpr std::int64_t kBoxSides = 4;
inline constexpr std::int64_t kBoxBins = 16;
inline constexpr std::int64_t kClasses = 3;
inline constexpr std::int64_t kHeadRows = kBoxSides * kBoxBins + kClasses;
// The network's input is [1, 3, kInputSize, kInputSize]; its output [1, kOutputRows, kAnchors].
inline constexpr std::int64_t kInputSize = 1024;
inline constexpr std::int64_t kOutputRows = 7;
inline constexpr std::int64_t kAnchors = 21504;
} // namespace network

template <class B>
struct ModelRecord;

// A detection head whose layers run among those of a stage (defined in last.cpp).
template <class B>
class HeadBeside;

// Called after each stage of a pass with the stage's name and output (timing, inspection).
template <class B>
using StageProbe = std::function<void(std::string_view stage, const Tensor<B>& output)>;

// Called in an observed pass after each convolution with the layer number and its output before
// any activation or residual sum; it may replace the output (record calibration).
template <class B>
using ConvObserver = std::function<void(int k, Tensor<B>& output)>;

template <class B>
struct Model {
    Parameter<B> stage3_scale;
    Parameter<B> stage4_scale;
    Parameter<B> anchor_points_lt;
    Parameter<B> anchor_points_rb;
    Parameter<B> anchor_strides;
#define VASHTRALEN_LAST_CONV_FIELD(k) ConvLayer<B> conv##k;
#define VASHTRALEN_LAST_UPSAMPLE_FIELD(i) NearestUpsample upsample##i;
    VASHTRALEN_LAST_LAYERS(VASHTRALEN_LAST_CONV_FIELD, VASHTRALEN_LAST_UPSAMPLE_FIELD)
#undef VASHTRALEN_LAST_CONV_FIELD
#undef VASHTRALEN_LAST_UPSAMPLE_FIELD
    BackendMarker<B> backend;
    Device<B> device;

    // Every parameter deferred; draws 428 identifiers and allocates no tensor storage.
    explicit Model(const Device<B>& device);
    static Model create(const Device<B>& device) {
        return Model(device);
    }

    // NetworkInput [1, 3, 1024, 1024] -> NetworkOutput [1, 7, 21504].
    Tensor<B> forward(Tensor<B> input) const;
    // The same pass through the plain operations, for comparison.
    Tensor<B> forward_reference(Tensor<B> input) const;
    Tensor<B> forward_with(Tensor<B> input, Path path, const StageProbe<B>* probe = nullptr) const;
    // A pass (the reference one unless told) with observer called after every convolution on
    // this thread; on the fast path the convolution epilogues then run unfused.
    Tensor<B> forward_observed(Tensor<B> input, const ConvObserver<B>& observer,
                               Path path = Path::Reference) const;

    // Moves a converted parameter record into the network (defined with the record loading).
    void load_parameters(ModelRecord<B> record);

    // conv1 .. conv212 in field order.
    std::array<ConvLayer<B>*, kConvLayerCount> layers();
    std::array<const ConvLayer<B>*, kConvLayerCount> layers() const;
    const ConvLayer<B>& layer(int k) const;
    ConvLayer<B>& layer(int k);

    // The pieces of the pass, on any input of a fitting shape. The convolution blocks release
    // each map once its last reader has run, a stage its input once its entry has read it. Given
    // a head beside it, a block runs the head's layers among its own, each where its number falls.
    Tensor<B> conv(int k, const Tensor<B>& x, Path path, const Tensor<B>* residual = nullptr) const;
    Tensor<B> residual_pair(int first, int second, const Tensor<B>& x, Path path,
                            HeadBeside<B>* beside = nullptr) const;
    Tensor<B> dual_path_block(const DualPathLayers& l, const Tensor<B>& x, Path path,
                              HeadBeside<B>* beside = nullptr) const;
    Tensor<B> split_stage(const StageLayers& l, Tensor<B> x, Path path,
                          HeadBeside<B>* beside = nullptr) const;
    Tensor<B> chain_stage(const StageLayers& l, Tensor<B> x, Path path,
                          HeadBeside<B>* beside = nullptr) const;
    Tensor<B> attention_block(int qkv_layer, const AttentionGeometry& g, const Tensor<B>& x,
                              Path path) const;
    Tensor<B> attention_stage(const AttentionStageLayers& l, const Tensor<B>& scale,
                              const Tensor<B>& x, Path path) const;
    Tensor<B> detect_head(const HeadLayers& l, Tensor<B> x, Path path) const;
    // Joins the three head outputs and decodes them into the NetworkOutput.
    Tensor<B> decode(const Tensor<B>& head1, const Tensor<B>& head2, const Tensor<B>& head3,
                     Path path) const;
};

// Band attention through the plain operations: (attended image, value image).
template <class B>
std::pair<Tensor<B>, Tensor<B>> band_attention_reference(const Tensor<B>& qkv,
                                                         const AttentionGeometry& g);

} // namespace vashtralen
