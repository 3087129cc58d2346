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

    // The kernel reads and writes channel groups of 16 (see BandAttentionArgs) in the channel-
    // blocked layouts of 16 or 8 channels and in dense channels-last; the outputs take the
    // input's layout. Other layouts are converted first.
    std::shared_ptr<const CpuStorage> in;
    std::int64_t block = 0; // channels per block; 0 for channels-last
    const auto cl = channels_last(qkv);
    if (const std::int64_t bs = qkv.storage()->blocked ? channel_block(qkv.storage()->desc) : 0;
        bs == 16 || bs == 8) {
        in = qkv.storage();
        block = bs;
    } else if (cl && cl->dense()) {
        in = qkv.storage();
    } else {
        in = in_layout(qkv, nhwc_desc(1, s[1], h, w), true);
    }
    const std::int64_t out_c = heads * kHeadWidth;
    const auto out_desc =
        block ? channel_blocked_desc(1, out_c, h, w, block) : nhwc_desc(1, out_c, h, w);
    float* att;
    float* val;
    auto attended = new_blocked(out_shape, out_desc, &att);
    auto values = new_blocked(out_shape, out_desc, &val);

    BandAttentionArgs args;
    args.src = in->data;
    args.in_group = block ? hw * 16 : 16;
    args.in_token = block ? block : s[1];
    args.in_half = block == 8 ? hw * 8 : 8;
    args.attended = att;
    args.values = val;
    args.out_group = block ? hw * 16 : 16;
    args.out_token = block ? block : out_c;
    args.out_half = block == 8 ? hw * 8 : 8;
    args.heads = heads;
    args.tokens = hw;
    args.bands = bands;
    args.scale = kAttentionScale;
    band_attention_kernel(args);
    return {attended, values};
}

} // namespace vashtralen::detail
