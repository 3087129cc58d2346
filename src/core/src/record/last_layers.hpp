// The network's layers in declaration order: the one list that the network's fields, their
// construction, the converted record and the stored record's elements all follow. It lives with
// the record because it lays out the record's bytes; it includes nothing of the network.
#pragma once

#include <array>
#include <cstddef>

// CONV(k) for conv k, UPSAMPLE(i) for upsample i, in the order their parameters draw identifiers
// and the record stores them. A new layer is one more entry here and one more row in the layer
// table.
// clang-format off
#define VASHTRALEN_LAST_LAYERS(CONV, UPSAMPLE)                                                     \
    CONV(1) CONV(2) CONV(3) CONV(4) CONV(5) CONV(6) CONV(7) CONV(8) CONV(9) CONV(10) CONV(11)      \
    CONV(12) CONV(13) CONV(14) CONV(15) CONV(16) CONV(17) CONV(18) CONV(19) CONV(20) CONV(21)      \
    CONV(22) CONV(23) CONV(24) CONV(25) CONV(26) CONV(27) CONV(28) CONV(29) CONV(30) CONV(31)      \
    CONV(32) CONV(33) CONV(34) CONV(35) CONV(36) CONV(37) CONV(38) CONV(39) CONV(40) CONV(41)      \
    CONV(42) CONV(43) CONV(44) CONV(45) CONV(46) CONV(47) CONV(48) CONV(49) CONV(50) CONV(51)      \
    CONV(52) CONV(53) CONV(54) CONV(55) CONV(56) CONV(57) CONV(58) CONV(59) CONV(60) CONV(61)      \
    CONV(62) CONV(63) CONV(64) CONV(65) CONV(66) CONV(67) CONV(68) CONV(69) CONV(70) CONV(71)      \
    CONV(72) CONV(73) CONV(74) CONV(75) CONV(76) CONV(77) CONV(78) CONV(79) CONV(80) CONV(81)      \
    CONV(82) CONV(83) CONV(84) CONV(85) CONV(86) CONV(87) CONV(88) CONV(89) CONV(90) CONV(91)      \
    CONV(92) CONV(93) CONV(94) CONV(95) CONV(96) CONV(97) CONV(98) CONV(99) CONV(100) CONV(101)    \
    CONV(102) CONV(103) CONV(104) CONV(105) CONV(106) CONV(107) CONV(108) CONV(109) CONV(110)      \
    CONV(111) CONV(112) CONV(113) CONV(114) CONV(115) CONV(116) CONV(117) CONV(118) CONV(119)      \
    CONV(120) CONV(121)                                                                            \
    UPSAMPLE(1)                                                                                    \
    CONV(122) CONV(123) CONV(124) CONV(125) CONV(126) CONV(127) CONV(128) CONV(129) CONV(130)      \
    CONV(131) CONV(132) CONV(133) CONV(134) CONV(135) CONV(136) CONV(137)                          \
    UPSAMPLE(2)                                                                                    \
    CONV(138) CONV(139) CONV(140) CONV(141) CONV(142) CONV(143) CONV(144) CONV(145) CONV(146)      \
    CONV(147) CONV(148) CONV(149) CONV(150) CONV(151) CONV(152) CONV(153) CONV(154) CONV(155)      \
    CONV(156) CONV(157) CONV(158) CONV(159) CONV(160) CONV(161) CONV(162) CONV(163) CONV(164)      \
    CONV(165) CONV(166) CONV(167) CONV(168) CONV(169) CONV(170) CONV(171) CONV(172) CONV(173)      \
    CONV(174) CONV(175) CONV(176) CONV(177) CONV(178) CONV(179) CONV(180) CONV(181) CONV(182)      \
    CONV(183) CONV(184) CONV(185) CONV(186) CONV(187) CONV(188) CONV(189) CONV(190) CONV(191)      \
    CONV(192) CONV(193) CONV(194) CONV(195) CONV(196) CONV(197) CONV(198) CONV(199) CONV(200)      \
    CONV(201) CONV(202) CONV(203) CONV(204) CONV(205) CONV(206) CONV(207) CONV(208) CONV(209)      \
    CONV(210) CONV(211) CONV(212)
// clang-format on

// The list with one kind of entry left out.
#define VASHTRALEN_LAST_NO_LAYER(n)
#define VASHTRALEN_LAST_CONVS(CONV) VASHTRALEN_LAST_LAYERS(CONV, VASHTRALEN_LAST_NO_LAYER)
#define VASHTRALEN_LAST_UPSAMPLES(UPSAMPLE)                                                        \
    VASHTRALEN_LAST_LAYERS(VASHTRALEN_LAST_NO_LAYER, UPSAMPLE)

namespace vashtralen {

// One entry of the list, for walks over it at run time.
struct LastLayer {
    enum class Kind { Conv, Upsample };
    Kind kind;
    int number;
};

#define VASHTRALEN_LAST_CONV_ENTRY(k) LastLayer{LastLayer::Kind::Conv, k},
#define VASHTRALEN_LAST_UPSAMPLE_ENTRY(i) LastLayer{LastLayer::Kind::Upsample, i},
inline constexpr std::array kLastLayers{
    VASHTRALEN_LAST_LAYERS(VASHTRALEN_LAST_CONV_ENTRY, VASHTRALEN_LAST_UPSAMPLE_ENTRY)};
#undef VASHTRALEN_LAST_CONV_ENTRY
#undef VASHTRALEN_LAST_UPSAMPLE_ENTRY

namespace last_layers_detail {
constexpr int count(LastLayer::Kind kind) {
    int n = 0;
    for (const LastLayer& l : kLastLayers)
        n += l.kind == kind;
    return n;
}
// Whether the entries of one kind are numbered 1, 2, 3, ... in list order.
constexpr bool numbered_in_order(LastLayer::Kind kind) {
    int next = 1;
    for (const LastLayer& l : kLastLayers)
        if (l.kind == kind && l.number != next++) return false;
    return true;
}
} // namespace last_layers_detail

inline constexpr int kConvLayerCount = last_layers_detail::count(LastLayer::Kind::Conv);
inline constexpr int kUpsampleCount = last_layers_detail::count(LastLayer::Kind::Upsample);

// Every table of convolutions holds conv k at index k - 1.
static_assert(last_layers_detail::numbered_in_order(LastLayer::Kind::Conv),
              "the convolutions of VASHTRALEN_LAST_LAYERS are numbered 1, 2, ... in order");
static_assert(last_layers_detail::numbered_in_order(LastLayer::Kind::Upsample),
              "the upsamplers of VASHTRALEN_LAST_LAYERS are numbered 1, 2, ... in order");
static_assert(kConvLayerCount + kUpsampleCount == static_cast<int>(kLastLayers.size()));

} // namespace vashtralen
