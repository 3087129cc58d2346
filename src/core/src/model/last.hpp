// The detection network: fields, construction and the forward pass, one template over the
// tensor backend (instantiated for Cpu and Gpu in last.cpp).
#pragma once

#include "core/src/record/model_record_item.hpp"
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
struct AttentionGeometry {
    std::int64_t bands, height, width;
};
struct AttentionStageLayers {
    int entry; // block i (1..8) uses entry + 5i - 4 .. entry + 5i; the exit is entry + 41
    AttentionGeometry geometry;
};

namespace network {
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
// The network's input is [1, 3, kInputSize, kInputSize]; its output [1, kOutputRows, kAnchors].
inline constexpr std::int64_t kInputSize = 1024;
inline constexpr std::int64_t kOutputRows = 7;
inline constexpr std::int64_t kAnchors = 21504;
} // namespace network

template <class B>
struct ModelRecord;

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
    ConvLayer<B> conv1;
    ConvLayer<B> conv2;
    ConvLayer<B> conv3;
    ConvLayer<B> conv4;
    ConvLayer<B> conv5;
    ConvLayer<B> conv6;
    ConvLayer<B> conv7;
    ConvLayer<B> conv8;
    ConvLayer<B> conv9;
    ConvLayer<B> conv10;
    ConvLayer<B> conv11;
    ConvLayer<B> conv12;
    ConvLayer<B> conv13;
    ConvLayer<B> conv14;
    ConvLayer<B> conv15;
    ConvLayer<B> conv16;
    ConvLayer<B> conv17;
    ConvLayer<B> conv18;
    ConvLayer<B> conv19;
    ConvLayer<B> conv20;
    ConvLayer<B> conv21;
    ConvLayer<B> conv22;
    ConvLayer<B> conv23;
    ConvLayer<B> conv24;
    ConvLayer<B> conv25;
    ConvLayer<B> conv26;
    ConvLayer<B> conv27;
    ConvLayer<B> conv28;
    ConvLayer<B> conv29;
    ConvLayer<B> conv30;
    ConvLayer<B> conv31;
    ConvLayer<B> conv32;
    ConvLayer<B> conv33;
    ConvLayer<B> conv34;
    ConvLayer<B> conv35;
    ConvLayer<B> conv36;
    ConvLayer<B> conv37;
    ConvLayer<B> conv38;
    ConvLayer<B> conv39;
    ConvLayer<B> conv40;
    ConvLayer<B> conv41;
    ConvLayer<B> conv42;
    ConvLayer<B> conv43;
    ConvLayer<B> conv44;
    ConvLayer<B> conv45;
    ConvLayer<B> conv46;
    ConvLayer<B> conv47;
    ConvLayer<B> conv48;
    ConvLayer<B> conv49;
    ConvLayer<B> conv50;
    ConvLayer<B> conv51;
    ConvLayer<B> conv52;
    ConvLayer<B> conv53;
    ConvLayer<B> conv54;
    ConvLayer<B> conv55;
    ConvLayer<B> conv56;
    ConvLayer<B> conv57;
    ConvLayer<B> conv58;
    ConvLayer<B> conv59;
    ConvLayer<B> conv60;
    ConvLayer<B> conv61;
    ConvLayer<B> conv62;
    ConvLayer<B> conv63;
    ConvLayer<B> conv64;
    ConvLayer<B> conv65;
    ConvLayer<B> conv66;
    ConvLayer<B> conv67;
    ConvLayer<B> conv68;
    ConvLayer<B> conv69;
    ConvLayer<B> conv70;
    ConvLayer<B> conv71;
    ConvLayer<B> conv72;
    ConvLayer<B> conv73;
    ConvLayer<B> conv74;
    ConvLayer<B> conv75;
    ConvLayer<B> conv76;
    ConvLayer<B> conv77;
    ConvLayer<B> conv78;
    ConvLayer<B> conv79;
    ConvLayer<B> conv80;
    ConvLayer<B> conv81;
    ConvLayer<B> conv82;
    ConvLayer<B> conv83;
    ConvLayer<B> conv84;
    ConvLayer<B> conv85;
    ConvLayer<B> conv86;
    ConvLayer<B> conv87;
    ConvLayer<B> conv88;
    ConvLayer<B> conv89;
    ConvLayer<B> conv90;
    ConvLayer<B> conv91;
    ConvLayer<B> conv92;
    ConvLayer<B> conv93;
    ConvLayer<B> conv94;
    ConvLayer<B> conv95;
    ConvLayer<B> conv96;
    ConvLayer<B> conv97;
    ConvLayer<B> conv98;
    ConvLayer<B> conv99;
    ConvLayer<B> conv100;
    ConvLayer<B> conv101;
    ConvLayer<B> conv102;
    ConvLayer<B> conv103;
    ConvLayer<B> conv104;
    ConvLayer<B> conv105;
    ConvLayer<B> conv106;
    ConvLayer<B> conv107;
    ConvLayer<B> conv108;
    ConvLayer<B> conv109;
    ConvLayer<B> conv110;
    ConvLayer<B> conv111;
    ConvLayer<B> conv112;
    ConvLayer<B> conv113;
    ConvLayer<B> conv114;
    ConvLayer<B> conv115;
    ConvLayer<B> conv116;
    ConvLayer<B> conv117;
    ConvLayer<B> conv118;
    ConvLayer<B> conv119;
    ConvLayer<B> conv120;
    ConvLayer<B> conv121;
    NearestUpsample upsample1;
    ConvLayer<B> conv122;
    ConvLayer<B> conv123;
    ConvLayer<B> conv124;
    ConvLayer<B> conv125;
    ConvLayer<B> conv126;
    ConvLayer<B> conv127;
    ConvLayer<B> conv128;
    ConvLayer<B> conv129;
    ConvLayer<B> conv130;
    ConvLayer<B> conv131;
    ConvLayer<B> conv132;
    ConvLayer<B> conv133;
    ConvLayer<B> conv134;
    ConvLayer<B> conv135;
    ConvLayer<B> conv136;
    ConvLayer<B> conv137;
    NearestUpsample upsample2;
    ConvLayer<B> conv138;
    ConvLayer<B> conv139;
    ConvLayer<B> conv140;
    ConvLayer<B> conv141;
    ConvLayer<B> conv142;
    ConvLayer<B> conv143;
    ConvLayer<B> conv144;
    ConvLayer<B> conv145;
    ConvLayer<B> conv146;
    ConvLayer<B> conv147;
    ConvLayer<B> conv148;
    ConvLayer<B> conv149;
    ConvLayer<B> conv150;
    ConvLayer<B> conv151;
    ConvLayer<B> conv152;
    ConvLayer<B> conv153;
    ConvLayer<B> conv154;
    ConvLayer<B> conv155;
    ConvLayer<B> conv156;
    ConvLayer<B> conv157;
    ConvLayer<B> conv158;
    ConvLayer<B> conv159;
    ConvLayer<B> conv160;
    ConvLayer<B> conv161;
    ConvLayer<B> conv162;
    ConvLayer<B> conv163;
    ConvLayer<B> conv164;
    ConvLayer<B> conv165;
    ConvLayer<B> conv166;
    ConvLayer<B> conv167;
    ConvLayer<B> conv168;
    ConvLayer<B> conv169;
    ConvLayer<B> conv170;
    ConvLayer<B> conv171;
    ConvLayer<B> conv172;
    ConvLayer<B> conv173;
    ConvLayer<B> conv174;
    ConvLayer<B> conv175;
    ConvLayer<B> conv176;
    ConvLayer<B> conv177;
    ConvLayer<B> conv178;
    ConvLayer<B> conv179;
    ConvLayer<B> conv180;
    ConvLayer<B> conv181;
    ConvLayer<B> conv182;
    ConvLayer<B> conv183;
    ConvLayer<B> conv184;
    ConvLayer<B> conv185;
    ConvLayer<B> conv186;
    ConvLayer<B> conv187;
    ConvLayer<B> conv188;
    ConvLayer<B> conv189;
    ConvLayer<B> conv190;
    ConvLayer<B> conv191;
    ConvLayer<B> conv192;
    ConvLayer<B> conv193;
    ConvLayer<B> conv194;
    ConvLayer<B> conv195;
    ConvLayer<B> conv196;
    ConvLayer<B> conv197;
    ConvLayer<B> conv198;
    ConvLayer<B> conv199;
    ConvLayer<B> conv200;
    ConvLayer<B> conv201;
    ConvLayer<B> conv202;
    ConvLayer<B> conv203;
    ConvLayer<B> conv204;
    ConvLayer<B> conv205;
    ConvLayer<B> conv206;
    ConvLayer<B> conv207;
    ConvLayer<B> conv208;
    ConvLayer<B> conv209;
    ConvLayer<B> conv210;
    ConvLayer<B> conv211;
    ConvLayer<B> conv212;
    BackendMarker<B> backend;
    Device<B> device;

    // Every parameter deferred; draws 428 identifiers and allocates no tensor storage.
    explicit Model(const Device<B>& device);
    static Model create(const Device<B>& device) { return Model(device); }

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

    // The pieces of the pass, on any input of a fitting shape.
    Tensor<B> conv(int k, const Tensor<B>& x, Path path, const Tensor<B>* residual = nullptr) const;
    Tensor<B> residual_pair(int first, int second, const Tensor<B>& x, Path path) const;
    Tensor<B> dual_path_block(const DualPathLayers& l, const Tensor<B>& x, Path path) const;
    Tensor<B> split_stage(const StageLayers& l, const Tensor<B>& x, Path path) const;
    Tensor<B> chain_stage(const StageLayers& l, const Tensor<B>& x, Path path) const;
    Tensor<B> attention_block(int qkv_layer, const AttentionGeometry& g, const Tensor<B>& x,
                              Path path) const;
    Tensor<B> attention_stage(const AttentionStageLayers& l, const Tensor<B>& scale,
                              const Tensor<B>& x, Path path) const;
    Tensor<B> detect_head(const HeadLayers& l, const Tensor<B>& x, Path path) const;
    // Joins the three head outputs and decodes them into the NetworkOutput.
    Tensor<B> decode(const Tensor<B>& head1, const Tensor<B>& head2, const Tensor<B>& head3,
                     Path path) const;
};

// Band attention through the plain operations: (attended image, value image).
template <class B>
std::pair<Tensor<B>, Tensor<B>> band_attention_reference(const Tensor<B>& qkv,
                                                         const AttentionGeometry& g);

} // namespace vashtralen
