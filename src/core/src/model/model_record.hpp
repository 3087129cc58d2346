// The converted parameter record of one network on one device: the five constant parameters and
// one ConvLayerParams per convolution, in the order of Model's fields. Nothing is held for the
// upsamplers, the backend marker or the device.
#pragma once

#include "core/src/model/last.hpp"
#include "tensor/parameter.hpp"

#include <array>
#include <optional>

namespace vashtralen {

template <class B>
struct ConvLayerParams {
    Parameter<B> weight;
    std::optional<Parameter<B>> bias;
};

template <class B>
struct ModelRecord {
    Parameter<B> stage3_scale;
    Parameter<B> stage4_scale;
    Parameter<B> anchor_points_lt;
    Parameter<B> anchor_points_rb;
    Parameter<B> anchor_strides;
    ConvLayerParams<B> conv1;
    ConvLayerParams<B> conv2;
    ConvLayerParams<B> conv3;
    ConvLayerParams<B> conv4;
    ConvLayerParams<B> conv5;
    ConvLayerParams<B> conv6;
    ConvLayerParams<B> conv7;
    ConvLayerParams<B> conv8;
    ConvLayerParams<B> conv9;
    ConvLayerParams<B> conv10;
    ConvLayerParams<B> conv11;
    ConvLayerParams<B> conv12;
    ConvLayerParams<B> conv13;
    ConvLayerParams<B> conv14;
    ConvLayerParams<B> conv15;
    ConvLayerParams<B> conv16;
    ConvLayerParams<B> conv17;
    ConvLayerParams<B> conv18;
    ConvLayerParams<B> conv19;
    ConvLayerParams<B> conv20;
    ConvLayerParams<B> conv21;
    ConvLayerParams<B> conv22;
    ConvLayerParams<B> conv23;
    ConvLayerParams<B> conv24;
    ConvLayerParams<B> conv25;
    ConvLayerParams<B> conv26;
    ConvLayerParams<B> conv27;
    ConvLayerParams<B> conv28;
    ConvLayerParams<B> conv29;
    ConvLayerParams<B> conv30;
    ConvLayerParams<B> conv31;
    ConvLayerParams<B> conv32;
    ConvLayerParams<B> conv33;
    ConvLayerParams<B> conv34;
    ConvLayerParams<B> conv35;
    ConvLayerParams<B> conv36;
    ConvLayerParams<B> conv37;
    ConvLayerParams<B> conv38;
    ConvLayerParams<B> conv39;
    ConvLayerParams<B> conv40;
    ConvLayerParams<B> conv41;
    ConvLayerParams<B> conv42;
    ConvLayerParams<B> conv43;
    ConvLayerParams<B> conv44;
    ConvLayerParams<B> conv45;
    ConvLayerParams<B> conv46;
    ConvLayerParams<B> conv47;
    ConvLayerParams<B> conv48;
    ConvLayerParams<B> conv49;
    ConvLayerParams<B> conv50;
    ConvLayerParams<B> conv51;
    ConvLayerParams<B> conv52;
    ConvLayerParams<B> conv53;
    ConvLayerParams<B> conv54;
    ConvLayerParams<B> conv55;
    ConvLayerParams<B> conv56;
    ConvLayerParams<B> conv57;
    ConvLayerParams<B> conv58;
    ConvLayerParams<B> conv59;
    ConvLayerParams<B> conv60;
    ConvLayerParams<B> conv61;
    ConvLayerParams<B> conv62;
    ConvLayerParams<B> conv63;
    ConvLayerParams<B> conv64;
    ConvLayerParams<B> conv65;
    ConvLayerParams<B> conv66;
    ConvLayerParams<B> conv67;
    ConvLayerParams<B> conv68;
    ConvLayerParams<B> conv69;
    ConvLayerParams<B> conv70;
    ConvLayerParams<B> conv71;
    ConvLayerParams<B> conv72;
    ConvLayerParams<B> conv73;
    ConvLayerParams<B> conv74;
    ConvLayerParams<B> conv75;
    ConvLayerParams<B> conv76;
    ConvLayerParams<B> conv77;
    ConvLayerParams<B> conv78;
    ConvLayerParams<B> conv79;
    ConvLayerParams<B> conv80;
    ConvLayerParams<B> conv81;
    ConvLayerParams<B> conv82;
    ConvLayerParams<B> conv83;
    ConvLayerParams<B> conv84;
    ConvLayerParams<B> conv85;
    ConvLayerParams<B> conv86;
    ConvLayerParams<B> conv87;
    ConvLayerParams<B> conv88;
    ConvLayerParams<B> conv89;
    ConvLayerParams<B> conv90;
    ConvLayerParams<B> conv91;
    ConvLayerParams<B> conv92;
    ConvLayerParams<B> conv93;
    ConvLayerParams<B> conv94;
    ConvLayerParams<B> conv95;
    ConvLayerParams<B> conv96;
    ConvLayerParams<B> conv97;
    ConvLayerParams<B> conv98;
    ConvLayerParams<B> conv99;
    ConvLayerParams<B> conv100;
    ConvLayerParams<B> conv101;
    ConvLayerParams<B> conv102;
    ConvLayerParams<B> conv103;
    ConvLayerParams<B> conv104;
    ConvLayerParams<B> conv105;
    ConvLayerParams<B> conv106;
    ConvLayerParams<B> conv107;
    ConvLayerParams<B> conv108;
    ConvLayerParams<B> conv109;
    ConvLayerParams<B> conv110;
    ConvLayerParams<B> conv111;
    ConvLayerParams<B> conv112;
    ConvLayerParams<B> conv113;
    ConvLayerParams<B> conv114;
    ConvLayerParams<B> conv115;
    ConvLayerParams<B> conv116;
    ConvLayerParams<B> conv117;
    ConvLayerParams<B> conv118;
    ConvLayerParams<B> conv119;
    ConvLayerParams<B> conv120;
    ConvLayerParams<B> conv121;
    ConvLayerParams<B> conv122;
    ConvLayerParams<B> conv123;
    ConvLayerParams<B> conv124;
    ConvLayerParams<B> conv125;
    ConvLayerParams<B> conv126;
    ConvLayerParams<B> conv127;
    ConvLayerParams<B> conv128;
    ConvLayerParams<B> conv129;
    ConvLayerParams<B> conv130;
    ConvLayerParams<B> conv131;
    ConvLayerParams<B> conv132;
    ConvLayerParams<B> conv133;
    ConvLayerParams<B> conv134;
    ConvLayerParams<B> conv135;
    ConvLayerParams<B> conv136;
    ConvLayerParams<B> conv137;
    ConvLayerParams<B> conv138;
    ConvLayerParams<B> conv139;
    ConvLayerParams<B> conv140;
    ConvLayerParams<B> conv141;
    ConvLayerParams<B> conv142;
    ConvLayerParams<B> conv143;
    ConvLayerParams<B> conv144;
    ConvLayerParams<B> conv145;
    ConvLayerParams<B> conv146;
    ConvLayerParams<B> conv147;
    ConvLayerParams<B> conv148;
    ConvLayerParams<B> conv149;
    ConvLayerParams<B> conv150;
    ConvLayerParams<B> conv151;
    ConvLayerParams<B> conv152;
    ConvLayerParams<B> conv153;
    ConvLayerParams<B> conv154;
    ConvLayerParams<B> conv155;
    ConvLayerParams<B> conv156;
    ConvLayerParams<B> conv157;
    ConvLayerParams<B> conv158;
    ConvLayerParams<B> conv159;
    ConvLayerParams<B> conv160;
    ConvLayerParams<B> conv161;
    ConvLayerParams<B> conv162;
    ConvLayerParams<B> conv163;
    ConvLayerParams<B> conv164;
    ConvLayerParams<B> conv165;
    ConvLayerParams<B> conv166;
    ConvLayerParams<B> conv167;
    ConvLayerParams<B> conv168;
    ConvLayerParams<B> conv169;
    ConvLayerParams<B> conv170;
    ConvLayerParams<B> conv171;
    ConvLayerParams<B> conv172;
    ConvLayerParams<B> conv173;
    ConvLayerParams<B> conv174;
    ConvLayerParams<B> conv175;
    ConvLayerParams<B> conv176;
    ConvLayerParams<B> conv177;
    ConvLayerParams<B> conv178;
    ConvLayerParams<B> conv179;
    ConvLayerParams<B> conv180;
    ConvLayerParams<B> conv181;
    ConvLayerParams<B> conv182;
    ConvLayerParams<B> conv183;
    ConvLayerParams<B> conv184;
    ConvLayerParams<B> conv185;
    ConvLayerParams<B> conv186;
    ConvLayerParams<B> conv187;
    ConvLayerParams<B> conv188;
    ConvLayerParams<B> conv189;
    ConvLayerParams<B> conv190;
    ConvLayerParams<B> conv191;
    ConvLayerParams<B> conv192;
    ConvLayerParams<B> conv193;
    ConvLayerParams<B> conv194;
    ConvLayerParams<B> conv195;
    ConvLayerParams<B> conv196;
    ConvLayerParams<B> conv197;
    ConvLayerParams<B> conv198;
    ConvLayerParams<B> conv199;
    ConvLayerParams<B> conv200;
    ConvLayerParams<B> conv201;
    ConvLayerParams<B> conv202;
    ConvLayerParams<B> conv203;
    ConvLayerParams<B> conv204;
    ConvLayerParams<B> conv205;
    ConvLayerParams<B> conv206;
    ConvLayerParams<B> conv207;
    ConvLayerParams<B> conv208;
    ConvLayerParams<B> conv209;
    ConvLayerParams<B> conv210;
    ConvLayerParams<B> conv211;
    ConvLayerParams<B> conv212;

    // conv1 .. conv212 in field order.
    std::array<ConvLayerParams<B>*, kConvLayerCount> layers() {
        return {&conv1,   &conv2,   &conv3,   &conv4,   &conv5,   &conv6,   &conv7,   &conv8,
                &conv9,   &conv10,  &conv11,  &conv12,  &conv13,  &conv14,  &conv15,  &conv16,
                &conv17,  &conv18,  &conv19,  &conv20,  &conv21,  &conv22,  &conv23,  &conv24,
                &conv25,  &conv26,  &conv27,  &conv28,  &conv29,  &conv30,  &conv31,  &conv32,
                &conv33,  &conv34,  &conv35,  &conv36,  &conv37,  &conv38,  &conv39,  &conv40,
                &conv41,  &conv42,  &conv43,  &conv44,  &conv45,  &conv46,  &conv47,  &conv48,
                &conv49,  &conv50,  &conv51,  &conv52,  &conv53,  &conv54,  &conv55,  &conv56,
                &conv57,  &conv58,  &conv59,  &conv60,  &conv61,  &conv62,  &conv63,  &conv64,
                &conv65,  &conv66,  &conv67,  &conv68,  &conv69,  &conv70,  &conv71,  &conv72,
                &conv73,  &conv74,  &conv75,  &conv76,  &conv77,  &conv78,  &conv79,  &conv80,
                &conv81,  &conv82,  &conv83,  &conv84,  &conv85,  &conv86,  &conv87,  &conv88,
                &conv89,  &conv90,  &conv91,  &conv92,  &conv93,  &conv94,  &conv95,  &conv96,
                &conv97,  &conv98,  &conv99,  &conv100, &conv101, &conv102, &conv103, &conv104,
                &conv105, &conv106, &conv107, &conv108, &conv109, &conv110, &conv111, &conv112,
                &conv113, &conv114, &conv115, &conv116, &conv117, &conv118, &conv119, &conv120,
                &conv121, &conv122, &conv123, &conv124, &conv125, &conv126, &conv127, &conv128,
                &conv129, &conv130, &conv131, &conv132, &conv133, &conv134, &conv135, &conv136,
                &conv137, &conv138, &conv139, &conv140, &conv141, &conv142, &conv143, &conv144,
                &conv145, &conv146, &conv147, &conv148, &conv149, &conv150, &conv151, &conv152,
                &conv153, &conv154, &conv155, &conv156, &conv157, &conv158, &conv159, &conv160,
                &conv161, &conv162, &conv163, &conv164, &conv165, &conv166, &conv167, &conv168,
                &conv169, &conv170, &conv171, &conv172, &conv173, &conv174, &conv175, &conv176,
                &conv177, &conv178, &conv179, &conv180, &conv181, &conv182, &conv183, &conv184,
                &conv185, &conv186, &conv187, &conv188, &conv189, &conv190, &conv191, &conv192,
                &conv193, &conv194, &conv195, &conv196, &conv197, &conv198, &conv199, &conv200,
                &conv201, &conv202, &conv203, &conv204, &conv205, &conv206, &conv207, &conv208,
                &conv209, &conv210, &conv211, &conv212};
    }
};

} // namespace vashtralen
