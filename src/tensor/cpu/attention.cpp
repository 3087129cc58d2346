#include "tensor/cpu/attention_kernel.hpp"
#include "tensor/cpu/storage.hpp"

namespace vashtralen::detail {

namespace {
constexpr std::int64_t kHeadWidth = kAttentionHeadWidth;
} // namespace

std::pair<CpuTensor, CpuTensor>
Backend<Cpu>::band_attention(const CpuTensor& qkv, std::int64_t bands, const Shape& out_shape) {
    const Shape& s = qkv.shape();
    const std::int64_t heads = s[1] / (3 * kHeadWidth), h = s[2], w = s[3], hw = h * w;

    // Channel group g (16 channels) of token t lives at base + g * group + t * token, in both
    // layouts we read and write: nChw16c (group = hw * 16, token = 16) and dense channels-last
    // (group = 16, token = channels). Other layouts are converted first.
    std::shared_ptr<const CpuStorage> in;
    std::int64_t in_group, in_token;
    const auto cl = channels_last(qkv);
    if (qkv.storage()->blocked && channel_block(qkv.storage()->desc) == 16) {
        in = qkv.storage();
        in_group = hw * 16;
        in_token = 16;
    } else if (cl && cl->dense()) {
        in = qkv.storage();
        in_group = 16;
        in_token = s[1];
    } else {
        in = in_layout(qkv, nhwc_desc(1, s[1], h, w), true);
        in_group = 16;
        in_token = s[1];
    }
    const float* src = in->data;

    const bool out_blocked16 = in_token == 16;
    const auto out_desc = out_blocked16 ? channel_blocked_desc(1, heads * kHeadWidth, h, w, 16)
                                        : nhwc_desc(1, heads * kHeadWidth, h, w);
    const std::int64_t out_group = out_blocked16 ? hw * 16 : 16;
    const std::int64_t out_token = out_blocked16 ? 16 : heads * kHeadWidth;
    float* att;
    float* val;
    auto attended = new_blocked(out_shape, out_desc, &att);
    auto values = new_blocked(out_shape, out_desc, &val);

    BandAttentionArgs args;
    args.src = src;
    args.in_group = in_group;
    args.in_token = in_token;
    args.attended = att;
    args.values = val;
    args.out_group = out_group;
    args.out_token = out_token;
    args.heads = heads;
    args.tokens = hw;
    args.bands = bands;
    args.scale = kAttentionScale;
    band_attention_kernel(args);
    return {attended, values};
}

} // namespace vashtralen::detail
