#include "core/src/model/last.hpp"

#include "base/panic.hpp"
#include "tensor/gpu_runtime.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

namespace vashtralen {

namespace {

struct Row {
    std::uint64_t in, out, kernel, stride, groups;
    bool bias, silu;
};

// in, out, kernel (square), stride (rows and columns alike), groups, bias, SiLU after.
constexpr std::array<Row, kConvLayerCount> kRows{{
    {3, 96, 3, 2, 1, true, true},       // conv1 stem: first stem layer
    {96, 192, 3, 2, 1, true, true},     // conv2 stem: second stem layer
    {192, 192, 1, 1, 1, true, true},    // conv3 stage1: entry
    {96, 48, 1, 1, 1, true, true},      // conv4 stage1: DualPathBlock 1, cv_a
    {96, 48, 1, 1, 1, true, true},      // conv5 stage1: DualPathBlock 1, cv_b
    {48, 48, 3, 1, 1, true, true},      // conv6 stage1: DualPathBlock 1, ResidualPair 1, first
    {48, 48, 3, 1, 1, true, true},      // conv7 stage1: DualPathBlock 1, ResidualPair 1, second
    {48, 48, 3, 1, 1, true, true},      // conv8 stage1: DualPathBlock 1, ResidualPair 2, first
    {48, 48, 3, 1, 1, true, true},      // conv9 stage1: DualPathBlock 1, ResidualPair 2, second
    {96, 96, 1, 1, 1, true, true},      // conv10 stage1: DualPathBlock 1, merge
    {96, 48, 1, 1, 1, true, true},      // conv11 stage1: DualPathBlock 2, cv_a
    {96, 48, 1, 1, 1, true, true},      // conv12 stage1: DualPathBlock 2, cv_b
    {48, 48, 3, 1, 1, true, true},      // conv13 stage1: DualPathBlock 2, ResidualPair 1, first
    {48, 48, 3, 1, 1, true, true},      // conv14 stage1: DualPathBlock 2, ResidualPair 1, second
    {48, 48, 3, 1, 1, true, true},      // conv15 stage1: DualPathBlock 2, ResidualPair 2, first
    {48, 48, 3, 1, 1, true, true},      // conv16 stage1: DualPathBlock 2, ResidualPair 2, second
    {96, 96, 1, 1, 1, true, true},      // conv17 stage1: DualPathBlock 2, merge
    {384, 384, 1, 1, 1, true, true},    // conv18 stage1: exit
    {384, 384, 3, 2, 1, true, true},    // conv19 top level: downsampling between stage1 and stage2
    {384, 384, 1, 1, 1, true, true},    // conv20 stage2: entry
    {192, 96, 1, 1, 1, true, true},     // conv21 stage2: DualPathBlock 1, cv_a
    {192, 96, 1, 1, 1, true, true},     // conv22 stage2: DualPathBlock 1, cv_b
    {96, 96, 3, 1, 1, true, true},      // conv23 stage2: DualPathBlock 1, ResidualPair 1, first
    {96, 96, 3, 1, 1, true, true},      // conv24 stage2: DualPathBlock 1, ResidualPair 1, second
    {96, 96, 3, 1, 1, true, true},      // conv25 stage2: DualPathBlock 1, ResidualPair 2, first
    {96, 96, 3, 1, 1, true, true},      // conv26 stage2: DualPathBlock 1, ResidualPair 2, second
    {192, 192, 1, 1, 1, true, true},    // conv27 stage2: DualPathBlock 1, merge
    {192, 96, 1, 1, 1, true, true},     // conv28 stage2: DualPathBlock 2, cv_a
    {192, 96, 1, 1, 1, true, true},     // conv29 stage2: DualPathBlock 2, cv_b
    {96, 96, 3, 1, 1, true, true},      // conv30 stage2: DualPathBlock 2, ResidualPair 1, first
    {96, 96, 3, 1, 1, true, true},      // conv31 stage2: DualPathBlock 2, ResidualPair 1, second
    {96, 96, 3, 1, 1, true, true},      // conv32 stage2: DualPathBlock 2, ResidualPair 2, first
    {96, 96, 3, 1, 1, true, true},      // conv33 stage2: DualPathBlock 2, ResidualPair 2, second
    {192, 192, 1, 1, 1, true, true},    // conv34 stage2: DualPathBlock 2, merge
    {768, 768, 1, 1, 1, true, true},    // conv35 stage2: exit (output P3)
    {768, 768, 3, 2, 1, true, true},    // conv36 top level: downsampling of P3 before stage3
    {768, 384, 1, 1, 1, true, true},    // conv37 stage3: entry
    {384, 1152, 1, 1, 1, true, false},  // conv38 stage3: AttentionBlock 1, qkv
    {384, 384, 7, 1, 384, true, false}, // conv39 stage3: AttentionBlock 1, positional
    {384, 384, 1, 1, 1, true, false},   // conv40 stage3: AttentionBlock 1, proj
    {384, 460, 1, 1, 1, true, true},    // conv41 stage3: AttentionBlock 1, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv42 stage3: AttentionBlock 1, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv43 stage3: AttentionBlock 2, qkv
    {384, 384, 7, 1, 384, true, false}, // conv44 stage3: AttentionBlock 2, positional
    {384, 384, 1, 1, 1, true, false},   // conv45 stage3: AttentionBlock 2, proj
    {384, 460, 1, 1, 1, true, true},    // conv46 stage3: AttentionBlock 2, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv47 stage3: AttentionBlock 2, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv48 stage3: AttentionBlock 3, qkv
    {384, 384, 7, 1, 384, true, false}, // conv49 stage3: AttentionBlock 3, positional
    {384, 384, 1, 1, 1, true, false},   // conv50 stage3: AttentionBlock 3, proj
    {384, 460, 1, 1, 1, true, true},    // conv51 stage3: AttentionBlock 3, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv52 stage3: AttentionBlock 3, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv53 stage3: AttentionBlock 4, qkv
    {384, 384, 7, 1, 384, true, false}, // conv54 stage3: AttentionBlock 4, positional
    {384, 384, 1, 1, 1, true, false},   // conv55 stage3: AttentionBlock 4, proj
    {384, 460, 1, 1, 1, true, true},    // conv56 stage3: AttentionBlock 4, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv57 stage3: AttentionBlock 4, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv58 stage3: AttentionBlock 5, qkv
    {384, 384, 7, 1, 384, true, false}, // conv59 stage3: AttentionBlock 5, positional
    {384, 384, 1, 1, 1, true, false},   // conv60 stage3: AttentionBlock 5, proj
    {384, 460, 1, 1, 1, true, true},    // conv61 stage3: AttentionBlock 5, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv62 stage3: AttentionBlock 5, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv63 stage3: AttentionBlock 6, qkv
    {384, 384, 7, 1, 384, true, false}, // conv64 stage3: AttentionBlock 6, positional
    {384, 384, 1, 1, 1, true, false},   // conv65 stage3: AttentionBlock 6, proj
    {384, 460, 1, 1, 1, true, true},    // conv66 stage3: AttentionBlock 6, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv67 stage3: AttentionBlock 6, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv68 stage3: AttentionBlock 7, qkv
    {384, 384, 7, 1, 384, true, false}, // conv69 stage3: AttentionBlock 7, positional
    {384, 384, 1, 1, 1, true, false},   // conv70 stage3: AttentionBlock 7, proj
    {384, 460, 1, 1, 1, true, true},    // conv71 stage3: AttentionBlock 7, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv72 stage3: AttentionBlock 7, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv73 stage3: AttentionBlock 8, qkv
    {384, 384, 7, 1, 384, true, false}, // conv74 stage3: AttentionBlock 8, positional
    {384, 384, 1, 1, 1, true, false},   // conv75 stage3: AttentionBlock 8, proj
    {384, 460, 1, 1, 1, true, true},    // conv76 stage3: AttentionBlock 8, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv77 stage3: AttentionBlock 8, mlp2
    {1920, 768, 1, 1, 1, true, true},   // conv78 stage3: exit (with stage3_scale, output P4)
    {768, 768, 3, 2, 1, true, true},    // conv79 top level: downsampling of P4 before stage4
    {768, 384, 1, 1, 1, true, true},    // conv80 stage4: entry
    {384, 1152, 1, 1, 1, true, false},  // conv81 stage4: AttentionBlock 1, qkv
    {384, 384, 7, 1, 384, true, false}, // conv82 stage4: AttentionBlock 1, positional
    {384, 384, 1, 1, 1, true, false},   // conv83 stage4: AttentionBlock 1, proj
    {384, 460, 1, 1, 1, true, true},    // conv84 stage4: AttentionBlock 1, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv85 stage4: AttentionBlock 1, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv86 stage4: AttentionBlock 2, qkv
    {384, 384, 7, 1, 384, true, false}, // conv87 stage4: AttentionBlock 2, positional
    {384, 384, 1, 1, 1, true, false},   // conv88 stage4: AttentionBlock 2, proj
    {384, 460, 1, 1, 1, true, true},    // conv89 stage4: AttentionBlock 2, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv90 stage4: AttentionBlock 2, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv91 stage4: AttentionBlock 3, qkv
    {384, 384, 7, 1, 384, true, false}, // conv92 stage4: AttentionBlock 3, positional
    {384, 384, 1, 1, 1, true, false},   // conv93 stage4: AttentionBlock 3, proj
    {384, 460, 1, 1, 1, true, true},    // conv94 stage4: AttentionBlock 3, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv95 stage4: AttentionBlock 3, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv96 stage4: AttentionBlock 4, qkv
    {384, 384, 7, 1, 384, true, false}, // conv97 stage4: AttentionBlock 4, positional
    {384, 384, 1, 1, 1, true, false},   // conv98 stage4: AttentionBlock 4, proj
    {384, 460, 1, 1, 1, true, true},    // conv99 stage4: AttentionBlock 4, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv100 stage4: AttentionBlock 4, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv101 stage4: AttentionBlock 5, qkv
    {384, 384, 7, 1, 384, true, false}, // conv102 stage4: AttentionBlock 5, positional
    {384, 384, 1, 1, 1, true, false},   // conv103 stage4: AttentionBlock 5, proj
    {384, 460, 1, 1, 1, true, true},    // conv104 stage4: AttentionBlock 5, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv105 stage4: AttentionBlock 5, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv106 stage4: AttentionBlock 6, qkv
    {384, 384, 7, 1, 384, true, false}, // conv107 stage4: AttentionBlock 6, positional
    {384, 384, 1, 1, 1, true, false},   // conv108 stage4: AttentionBlock 6, proj
    {384, 460, 1, 1, 1, true, true},    // conv109 stage4: AttentionBlock 6, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv110 stage4: AttentionBlock 6, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv111 stage4: AttentionBlock 7, qkv
    {384, 384, 7, 1, 384, true, false}, // conv112 stage4: AttentionBlock 7, positional
    {384, 384, 1, 1, 1, true, false},   // conv113 stage4: AttentionBlock 7, proj
    {384, 460, 1, 1, 1, true, true},    // conv114 stage4: AttentionBlock 7, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv115 stage4: AttentionBlock 7, mlp2
    {384, 1152, 1, 1, 1, true, false},  // conv116 stage4: AttentionBlock 8, qkv
    {384, 384, 7, 1, 384, true, false}, // conv117 stage4: AttentionBlock 8, positional
    {384, 384, 1, 1, 1, true, false},   // conv118 stage4: AttentionBlock 8, proj
    {384, 460, 1, 1, 1, true, true},    // conv119 stage4: AttentionBlock 8, mlp1
    {460, 384, 1, 1, 1, true, false},   // conv120 stage4: AttentionBlock 8, mlp2
    {1920, 768, 1, 1, 1, true, true},   // conv121 stage4: exit (with stage4_scale, output P5)
    {1536, 384, 1, 1, 1, true, true},   // conv122 neck1: entry
    {384, 192, 1, 1, 1, true, true},    // conv123 neck1: DualPathBlock 1, cv_a
    {384, 192, 1, 1, 1, true, true},    // conv124 neck1: DualPathBlock 1, cv_b
    {192, 192, 3, 1, 1, true, true},    // conv125 neck1: DualPathBlock 1, ResidualPair 1, first
    {192, 192, 3, 1, 1, true, true},    // conv126 neck1: DualPathBlock 1, ResidualPair 1, second
    {192, 192, 3, 1, 1, true, true},    // conv127 neck1: DualPathBlock 1, ResidualPair 2, first
    {192, 192, 3, 1, 1, true, true},    // conv128 neck1: DualPathBlock 1, ResidualPair 2, second
    {384, 384, 1, 1, 1, true, true},    // conv129 neck1: DualPathBlock 1, merge
    {384, 192, 1, 1, 1, true, true},    // conv130 neck1: DualPathBlock 2, cv_a
    {384, 192, 1, 1, 1, true, true},    // conv131 neck1: DualPathBlock 2, cv_b
    {192, 192, 3, 1, 1, true, true},    // conv132 neck1: DualPathBlock 2, ResidualPair 1, first
    {192, 192, 3, 1, 1, true, true},    // conv133 neck1: DualPathBlock 2, ResidualPair 1, second
    {192, 192, 3, 1, 1, true, true},    // conv134 neck1: DualPathBlock 2, ResidualPair 2, first
    {192, 192, 3, 1, 1, true, true},    // conv135 neck1: DualPathBlock 2, ResidualPair 2, second
    {384, 384, 1, 1, 1, true, true},    // conv136 neck1: DualPathBlock 2, merge
    {1152, 768, 1, 1, 1, true, true},   // conv137 neck1: exit (output N4)
    {1536, 192, 1, 1, 1, true, true},   // conv138 neck2: entry
    {192, 96, 1, 1, 1, true, true},     // conv139 neck2: DualPathBlock 1, cv_a
    {192, 96, 1, 1, 1, true, true},     // conv140 neck2: DualPathBlock 1, cv_b
    {96, 96, 3, 1, 1, true, true},      // conv141 neck2: DualPathBlock 1, ResidualPair 1, first
    {96, 96, 3, 1, 1, true, true},      // conv142 neck2: DualPathBlock 1, ResidualPair 1, second
    {96, 96, 3, 1, 1, true, true},      // conv143 neck2: DualPathBlock 1, ResidualPair 2, first
    {96, 96, 3, 1, 1, true, true},      // conv144 neck2: DualPathBlock 1, ResidualPair 2, second
    {192, 192, 1, 1, 1, true, true},    // conv145 neck2: DualPathBlock 1, merge
    {192, 96, 1, 1, 1, true, true},     // conv146 neck2: DualPathBlock 2, cv_a
    {192, 96, 1, 1, 1, true, true},     // conv147 neck2: DualPathBlock 2, cv_b
    {96, 96, 3, 1, 1, true, true},      // conv148 neck2: DualPathBlock 2, ResidualPair 1, first
    {96, 96, 3, 1, 1, true, true},      // conv149 neck2: DualPathBlock 2, ResidualPair 1, second
    {96, 96, 3, 1, 1, true, true},      // conv150 neck2: DualPathBlock 2, ResidualPair 2, first
    {96, 96, 3, 1, 1, true, true},      // conv151 neck2: DualPathBlock 2, ResidualPair 2, second
    {192, 192, 1, 1, 1, true, true},    // conv152 neck2: DualPathBlock 2, merge
    {576, 384, 1, 1, 1, true, true},    // conv153 neck2: exit (output S3)
    {384, 384, 3, 2, 1, true,
     true}, // conv154 neck3: downsampling of S3, first part of the input of neck3
    {384, 96, 3, 1, 1, true, true},    // conv155 head1: box_branch, box1
    {384, 384, 3, 1, 384, true, true}, // conv156 head1: class_branch, class_dw1
    {96, 96, 3, 1, 1, true, true},     // conv157 head1: box_branch, box2
    {384, 384, 1, 1, 1, true, true},   // conv158 head1: class_branch, class_pw1
    {1152, 384, 1, 1, 1, true, true},  // conv159 neck3: entry
    {96, 64, 1, 1, 1, true, false},    // conv160 head1: box_branch, box_out (4 sides x 16 bins)
    {384, 384, 3, 1, 384, true, true}, // conv161 head1: class_branch, class_dw2
    {384, 192, 1, 1, 1, true, true},   // conv162 neck3: DualPathBlock 1, cv_a
    {384, 192, 1, 1, 1, true, true},   // conv163 neck3: DualPathBlock 1, cv_b
    {384, 384, 1, 1, 1, true, true},   // conv164 head1: class_branch, class_pw2
    {192, 192, 3, 1, 1, true, true},   // conv165 neck3: DualPathBlock 1, ResidualPair 1, first
    {384, 3, 1, 1, 1, true, false},    // conv166 head1: class_branch, class_out (class logits)
    {192, 192, 3, 1, 1, true, true},   // conv167 neck3: DualPathBlock 1, ResidualPair 1, second
    {192, 192, 3, 1, 1, true, true},   // conv168 neck3: DualPathBlock 1, ResidualPair 2, first
    {192, 192, 3, 1, 1, true, true},   // conv169 neck3: DualPathBlock 1, ResidualPair 2, second
    {384, 384, 1, 1, 1, true, true},   // conv170 neck3: DualPathBlock 1, merge
    {384, 192, 1, 1, 1, true, true},   // conv171 neck3: DualPathBlock 2, cv_a
    {384, 192, 1, 1, 1, true, true},   // conv172 neck3: DualPathBlock 2, cv_b
    {192, 192, 3, 1, 1, true, true},   // conv173 neck3: DualPathBlock 2, ResidualPair 1, first
    {192, 192, 3, 1, 1, true, true},   // conv174 neck3: DualPathBlock 2, ResidualPair 1, second
    {192, 192, 3, 1, 1, true, true},   // conv175 neck3: DualPathBlock 2, ResidualPair 2, first
    {192, 192, 3, 1, 1, true, true},   // conv176 neck3: DualPathBlock 2, ResidualPair 2, second
    {384, 384, 1, 1, 1, true, true},   // conv177 neck3: DualPathBlock 2, merge
    {1152, 768, 1, 1, 1, true, true},  // conv178 neck3: exit (output S4)
    {768, 768, 3, 2, 1, true,
     true}, // conv179 neck4: downsampling of S4, first part of the input of neck4
    {768, 96, 3, 1, 1, true, true},    // conv180 head2: box_branch, box1
    {768, 768, 3, 1, 768, true, true}, // conv181 head2: class_branch, class_dw1
    {96, 96, 3, 1, 1, true, true},     // conv182 head2: box_branch, box2
    {768, 384, 1, 1, 1, true, true},   // conv183 head2: class_branch, class_pw1
    {1536, 768, 1, 1, 1, true, true},  // conv184 neck4: entry
    {96, 64, 1, 1, 1, true, false},    // conv185 head2: box_branch, box_out (4 sides x 16 bins)
    {384, 384, 3, 1, 384, true, true}, // conv186 head2: class_branch, class_dw2
    {384, 192, 1, 1, 1, true, true},   // conv187 neck4: DualPathBlock 1, cv_a
    {384, 192, 1, 1, 1, true, true},   // conv188 neck4: DualPathBlock 1, cv_b
    {384, 384, 1, 1, 1, true, true},   // conv189 head2: class_branch, class_pw2
    {192, 192, 3, 1, 1, true, true},   // conv190 neck4: DualPathBlock 1, ResidualPair 1, first
    {384, 3, 1, 1, 1, true, false},    // conv191 head2: class_branch, class_out (class logits)
    {192, 192, 3, 1, 1, true, true},   // conv192 neck4: DualPathBlock 1, ResidualPair 1, second
    {192, 192, 3, 1, 1, true, true},   // conv193 neck4: DualPathBlock 1, ResidualPair 2, first
    {192, 192, 3, 1, 1, true, true},   // conv194 neck4: DualPathBlock 1, ResidualPair 2, second
    {384, 384, 1, 1, 1, true, true},   // conv195 neck4: DualPathBlock 1, merge
    {384, 192, 1, 1, 1, true, true},   // conv196 neck4: DualPathBlock 2, cv_a
    {384, 192, 1, 1, 1, true, true},   // conv197 neck4: DualPathBlock 2, cv_b
    {192, 192, 3, 1, 1, true, true},   // conv198 neck4: DualPathBlock 2, ResidualPair 1, first
    {192, 192, 3, 1, 1, true, true},   // conv199 neck4: DualPathBlock 2, ResidualPair 1, second
    {192, 192, 3, 1, 1, true, true},   // conv200 neck4: DualPathBlock 2, ResidualPair 2, first
    {192, 192, 3, 1, 1, true, true},   // conv201 neck4: DualPathBlock 2, ResidualPair 2, second
    {384, 384, 1, 1, 1, true, true},   // conv202 neck4: DualPathBlock 2, merge
    {1536, 768, 1, 1, 1, true, true},  // conv203 neck4: exit (output S5)
    {768, 96, 3, 1, 1, true, true},    // conv204 head3: box_branch, box1
    {768, 768, 3, 1, 768, true, true}, // conv205 head3: class_branch, class_dw1
    {96, 96, 3, 1, 1, true, true},     // conv206 head3: box_branch, box2
    {768, 384, 1, 1, 1, true, true},   // conv207 head3: class_branch, class_pw1
    {96, 64, 1, 1, 1, true, false},    // conv208 head3: box_branch, box_out (4 sides x 16 bins)
    {384, 384, 3, 1, 384, true, true}, // conv209 head3: class_branch, class_dw2
    {384, 384, 1, 1, 1, true, true},   // conv210 head3: class_branch, class_pw2
    {384, 3, 1, 1, 1, true, false},    // conv211 head3: class_branch, class_out (class logits)
    {16, 1, 1, 1, 1, false, false},    // conv212 decode_boxes: expected bin of each side
}};
static_assert(std::ranges::none_of(kRows, [](const Row& r) { return r.in == 0; }),
              "every convolution of VASHTRALEN_LAST_LAYERS has its row");

std::array<ConvLayerConfig, kConvLayerCount> build_configs() {
    std::array<ConvLayerConfig, kConvLayerCount> out{};
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        const Row& r = kRows[i];
        ConvLayerConfig& c = out[i];
        c.in_channels = r.in;
        c.out_channels = r.out;
        c.kernel_size = {r.kernel, r.kernel};
        c.stride = {r.stride, r.stride};
        c.dilation = {1, 1};
        c.groups = r.groups;
        const std::uint64_t p = (r.kernel - 1) / 2;
        c.padding = r.kernel == 1 ? Padding::valid() : Padding::explicit_size(p, p);
        c.bias = r.bias;
        c.initializer = network_initialiser();
    }
    return out;
}

// A split of the network always yields a fixed number of parts.
template <class B>
std::vector<Tensor<B>> expect_parts(std::vector<Tensor<B>> parts, std::size_t n,
                                    std::source_location where = std::source_location::current()) {
    if (parts.size() != n) {
        std::string list = "[";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) list += ", ";
            list += "Tensor" + shape_to_string(parts[i].shape());
        }
        list += "]";
        panic("called `Result::unwrap()` on an `Err` value: " + list, where);
    }
    return parts;
}

template <class B>
Tensor<B> silu_plain(const Tensor<B>& y) {
    Tensor<B> s = sigmoid(y);
    return mul(y, s);
}

} // namespace

double KaimingUniform::bound(std::uint64_t fan_in, std::uint64_t fan_out) const {
    const double fan = static_cast<double>(fan_out_only ? fan_out : fan_in);
    return gain * std::sqrt(3.0) / std::sqrt(fan);
}

KaimingUniform network_initialiser() {
    return KaimingUniform{std::bit_cast<double>(std::uint64_t{0x3fe279a74590331d}), false};
}

const std::array<ConvLayerConfig, kConvLayerCount>& conv_layer_configs() {
    static const std::array<ConvLayerConfig, kConvLayerCount> kConfigs = build_configs();
    return kConfigs;
}

const ConvLayerConfig& conv_layer_config(int k) {
    if (k < 1 || k > kConvLayerCount) panic("no layer conv" + std::to_string(k));
    return conv_layer_configs()[static_cast<std::size_t>(k - 1)];
}

bool silu_after(int k) {
    if (k < 1 || k > kConvLayerCount) panic("no layer conv" + std::to_string(k));
    return kRows[static_cast<std::size_t>(k - 1)].silu;
}

// ---------------------------------------------------------------------------------------------
// Layers

template <class B>
ConvLayer<B> ConvLayer<B>::create(const ConvLayerConfig& config, const Device<B>& device) {
    if (config.groups == 0 || config.in_channels % config.groups != 0 ||
        config.out_channels % config.groups != 0) {
        panic("convolution channels " + std::to_string(config.in_channels) + " -> " +
              std::to_string(config.out_channels) + " are not divisible by groups " +
              std::to_string(config.groups));
    }
    const std::uint64_t in_per_group = config.in_channels / config.groups;
    const std::uint64_t out_per_group = config.out_channels / config.groups;
    const std::uint64_t area = config.kernel_size[0] * config.kernel_size[1];
    const std::uint64_t fan_in = in_per_group * area;
    const std::uint64_t fan_out = out_per_group * area;
    const float bound = static_cast<float>(config.initializer.bound(fan_in, fan_out));
    auto kaiming = [bound](Shape shape) {
        return
            [bound, shape](const Device<B>& dev) { return Tensor<B>::uniform(shape, bound, dev); };
    };
    Shape wshape{static_cast<std::int64_t>(config.out_channels),
                 static_cast<std::int64_t>(in_per_group),
                 static_cast<std::int64_t>(config.kernel_size[0]),
                 static_cast<std::int64_t>(config.kernel_size[1])};
    ConvLayer layer{
        .weight = Parameter<B>(device, wshape, kaiming(wshape)),
        .bias = std::nullopt,
        .stride = config.stride,
        .kernel_size = config.kernel_size,
        .dilation = config.dilation,
        .groups = config.groups,
        .padding = config.padding,
    };
    if (config.bias) {
        Shape bshape{static_cast<std::int64_t>(config.out_channels)};
        layer.bias.emplace(Parameter<B>(device, bshape, kaiming(bshape)));
    }
    return layer;
}

template <class B>
Conv2dParams ConvLayer<B>::conv_params() const {
    Conv2dParams p;
    p.stride = {static_cast<std::int64_t>(stride[0]), static_cast<std::int64_t>(stride[1])};
    p.padding = {static_cast<std::int64_t>(padding.rows), static_cast<std::int64_t>(padding.cols)};
    p.dilation = {static_cast<std::int64_t>(dilation[0]), static_cast<std::int64_t>(dilation[1])};
    p.groups = static_cast<std::int64_t>(groups);
    return p;
}

template <class B>
Tensor<B> ConvLayer<B>::forward(const Tensor<B>& x) const {
    Tensor<B> w = weight.value();
    if (bias) {
        Tensor<B> b = bias->value();
        return conv2d(x, w, std::optional<Tensor<B>>(b), conv_params());
    }
    return conv2d(x, w, std::optional<Tensor<B>>(), conv_params());
}

NearestUpsample NearestUpsample::doubling() {
    NearestUpsample u;
    u.output_size = std::nullopt;
    u.scale_factors = std::array<float, 2>{2.0f, 2.0f};
    u.mode = Mode::Nearest;
    return u;
}

std::array<std::int64_t, 2> NearestUpsample::output_extent(std::int64_t h, std::int64_t w) const {
    if (output_size.has_value() == scale_factors.has_value())
        panic("upsampling needs exactly one of an output size and scale factors");
    if (output_size)
        return {static_cast<std::int64_t>((*output_size)[0]),
                static_cast<std::int64_t>((*output_size)[1])};
    auto scaled = [](std::int64_t n, float f) {
        const double v = std::trunc(static_cast<double>(n) * static_cast<double>(f));
        if (!(v >= 0.0) || v >= 9.2e18) panic("upsampled size out of range");
        return static_cast<std::int64_t>(v);
    };
    return {scaled(h, (*scale_factors)[0]), scaled(w, (*scale_factors)[1])};
}

template <class B>
Tensor<B> NearestUpsample::forward(const Tensor<B>& x) const {
    if (mode != Mode::Nearest) panic("only nearest-neighbour upsampling is supported");
    if (x.rank() != 4) panic("upsampling needs a rank-4 tensor, got " + shape_to_string(x.shape()));
    const auto [oh, ow] = output_extent(x.dim(2), x.dim(3));
    // With the ratio h / out_h = 1/2 the nearest source of row i is row i div 2.
    if (oh != 2 * x.dim(2) || ow != 2 * x.dim(3))
        panic("nearest upsampling supports doubling only, asked " + shape_to_string(x.shape()) +
              " -> " + std::to_string(oh) + " x " + std::to_string(ow));
    return upsample_nearest2x(x);
}

// ---------------------------------------------------------------------------------------------
// Construction

namespace {

template <class B>
Parameter<B> deferred_zeros(const Device<B>& device, Shape shape) {
    return Parameter<B>(device, shape,
                        [shape](const Device<B>& dev) { return Tensor<B>::zeros(shape, dev); });
}

template <class B>
ConvLayer<B> make_layer(int k, const Device<B>& device) {
    return ConvLayer<B>::create(conv_layer_config(k), device);
}

} // namespace

template <class B>
Model<B>::Model(const Device<B>& device)
    : stage3_scale(deferred_zeros(device, {1, 768, 1, 1})),
      stage4_scale(deferred_zeros(device, {1, 768, 1, 1})),
      anchor_points_lt(deferred_zeros(device, {1, 2, network::kAnchors})),
      anchor_points_rb(deferred_zeros(device, {1, 2, network::kAnchors})),
      anchor_strides(deferred_zeros(device, {1, network::kAnchors})),
#define VASHTRALEN_LAST_CONV_INIT(k) conv##k(make_layer(k, device)),
#define VASHTRALEN_LAST_UPSAMPLE_INIT(i) upsample##i(NearestUpsample::doubling()),
      VASHTRALEN_LAST_LAYERS(VASHTRALEN_LAST_CONV_INIT, VASHTRALEN_LAST_UPSAMPLE_INIT)
#undef VASHTRALEN_LAST_CONV_INIT
#undef VASHTRALEN_LAST_UPSAMPLE_INIT
          backend(),
      device(device) {
}

template <class B>
std::array<ConvLayer<B>*, kConvLayerCount> Model<B>::layers() {
#define VASHTRALEN_LAST_CONV_ADDRESS(k) &conv##k,
    return {VASHTRALEN_LAST_CONVS(VASHTRALEN_LAST_CONV_ADDRESS)};
#undef VASHTRALEN_LAST_CONV_ADDRESS
}

template <class B>
std::array<const ConvLayer<B>*, kConvLayerCount> Model<B>::layers() const {
#define VASHTRALEN_LAST_CONV_ADDRESS(k) &conv##k,
    return {VASHTRALEN_LAST_CONVS(VASHTRALEN_LAST_CONV_ADDRESS)};
#undef VASHTRALEN_LAST_CONV_ADDRESS
}

template <class B>
const ConvLayer<B>& Model<B>::layer(int k) const {
    if (k < 1 || k > kConvLayerCount) panic("no layer conv" + std::to_string(k));
    return *layers()[static_cast<std::size_t>(k - 1)];
}

template <class B>
ConvLayer<B>& Model<B>::layer(int k) {
    if (k < 1 || k > kConvLayerCount) panic("no layer conv" + std::to_string(k));
    return *layers()[static_cast<std::size_t>(k - 1)];
}

// ---------------------------------------------------------------------------------------------
// Blocks

namespace {
// The observer of the observed pass running on this thread, if any.
template <class B>
const ConvObserver<B>*& active_conv_observer() {
    thread_local const ConvObserver<B>* observer = nullptr;
    return observer;
}
} // namespace

// conv k, then SiLU where the layer table marks it, then residual + that (residual on the left).
template <class B>
Tensor<B> Model<B>::conv(int k, const Tensor<B>& x, Path path, const Tensor<B>* residual) const {
    const ConvLayer<B>& l = layer(k);
    const bool silu = silu_after(k);
    if (path == Path::Fast) {
        std::optional<Tensor<B>> b;
        if (l.bias) b = l.bias->value();
        if (const ConvObserver<B>* observer = active_conv_observer<B>()) {
            // Observed: the epilogue runs apart, after the observer saw the plain output.
            Tensor<B> y = conv2d_fused(x, l.weight.value(), b, l.conv_params(), ConvEpilogue<B>{});
            (*observer)(k, y);
            if (silu) y = vashtralen::silu(y);
            if (residual) y = add(*residual, y);
            return y;
        }
        ConvEpilogue<B> epilogue;
        epilogue.silu = silu;
        if (residual) epilogue.residual = *residual;
        return conv2d_fused(x, l.weight.value(), b, l.conv_params(), epilogue);
    }
    Tensor<B> y = l.forward(x);
    if (const ConvObserver<B>* observer = active_conv_observer<B>()) (*observer)(k, y);
    if (silu) y = silu_plain(y);
    if (residual) y = add(*residual, y);
    return y;
}

// A detection head whose layers run among those of the stage that follows it: the network
// applies its layers in field order, which interleaves each head with that stage.
template <class B>
class HeadBeside {
  public:
    using OnOutput = std::function<void(const Tensor<B>&)>;

    // Runs nothing yet; on_output sees the head's output as soon as it is made.
    HeadBeside(const Model<B>& model, const HeadLayers& l, Tensor<B> x, Path path,
               OnOutput on_output = {})
        : model_(model), path_(path), input_(std::move(x)), on_output_(std::move(on_output)) {
        box_.layers = {l.box1, l.box2, l.box_out};
        class_.layers = {l.class_dw1, l.class_pw1, l.class_dw2, l.class_pw2, l.class_out};
    }

    // Runs the head's layers numbered below k, lowest first.
    void run_below(int k) {
        while (Branch* b = next_branch()) {
            if (b->layers[b->done] >= k) return;
            run(*b);
        }
    }

    // Runs the rest; the output [1, kHeadRows, H * W]. Called once.
    Tensor<B> finish() {
        run_below(std::numeric_limits<int>::max());
        return std::move(*output_);
    }

  private:
    struct Branch {
        std::vector<int> layers;
        std::size_t done = 0;
        Tensor<B> map; // the output of its last layer run
        bool finished() const { return done == layers.size(); }
    };

    Branch* next_branch() {
        Branch* next = nullptr;
        for (Branch* b : {&box_, &class_})
            if (!b->finished() && (!next || b->layers[b->done] < next->layers[next->done]))
                next = b;
        return next;
    }

    void run(Branch& b) {
        const int k = b.layers[b.done];
        b.map = model_.conv(k, b.done == 0 ? input_ : b.map, path_);
        ++b.done;
        if (box_.done > 0 && class_.done > 0) input_ = Tensor<B>(); // both branches have read it
        if (box_.finished() && class_.finished()) {
            using V = std::vector<Tensor<B>>;
            output_ = reshape(cat(V{std::move(box_.map), std::move(class_.map)}, 1),
                              {1, network::kHeadRows, -1});
            if (on_output_) on_output_(*output_);
        }
    }

    const Model<B>& model_;
    Path path_;
    Tensor<B> input_;
    Branch box_, class_;
    std::optional<Tensor<B>> output_;
    OnOutput on_output_;
};

namespace {
// conv k of a block, after the layers of the head beside it that come before k.
template <class B>
Tensor<B> block_conv(const Model<B>& m, HeadBeside<B>* beside, int k, const Tensor<B>& x, Path path,
                     const Tensor<B>* residual = nullptr) {
    if (beside) beside->run_below(k);
    return m.conv(k, x, path, residual);
}
} // namespace

template <class B>
Tensor<B> Model<B>::residual_pair(int first, int second, const Tensor<B>& x, Path path,
                                  HeadBeside<B>* beside) const {
    Tensor<B> t = block_conv(*this, beside, first, x, path);
    return block_conv(*this, beside, second, t, path, &x);
}

template <class B>
Tensor<B> Model<B>::dual_path_block(const DualPathLayers& l, const Tensor<B>& x, Path path,
                                    HeadBeside<B>* beside) const {
    Tensor<B> a = block_conv(*this, beside, l.cv_a, x, path);
    Tensor<B> b = block_conv(*this, beside, l.cv_b, x, path);
    Tensor<B> r = residual_pair(l.pair1_first, l.pair1_second, a, path, beside);
    a = Tensor<B>();
    r = residual_pair(l.pair2_first, l.pair2_second, r, path, beside);
    return block_conv(*this, beside, l.merge,
                      cat(std::vector<Tensor<B>>{std::move(r), std::move(b)}, 1), path);
}

template <class B>
Tensor<B> Model<B>::split_stage(const StageLayers& l, Tensor<B> x, Path path,
                                HeadBeside<B>* beside) const {
    Tensor<B> e = block_conv(*this, beside, l.entry, x, path);
    x = Tensor<B>();
    const std::int64_t half = e.dim(1) / 2;
    std::vector<Tensor<B>> h = expect_parts(split(e, {half, half}, 1), 2);
    e = Tensor<B>();
    Tensor<B> y1 = dual_path_block(l.block1, h[1], path, beside);
    Tensor<B> y2 = dual_path_block(l.block2, y1, path, beside);
    return block_conv(
        *this, beside, l.exit,
        cat(std::vector<Tensor<B>>{std::move(h[0]), std::move(h[1]), std::move(y1), std::move(y2)},
            1),
        path);
}

template <class B>
Tensor<B> Model<B>::chain_stage(const StageLayers& l, Tensor<B> x, Path path,
                                HeadBeside<B>* beside) const {
    Tensor<B> y0 = block_conv(*this, beside, l.entry, x, path);
    x = Tensor<B>();
    Tensor<B> y1 = dual_path_block(l.block1, y0, path, beside);
    Tensor<B> y2 = dual_path_block(l.block2, y1, path, beside);
    return block_conv(*this, beside, l.exit,
                      cat(std::vector<Tensor<B>>{std::move(y0), std::move(y1), std::move(y2)}, 1),
                      path);
}

template <class B>
std::pair<Tensor<B>, Tensor<B>> band_attention_reference(const Tensor<B>& qkv,
                                                         const AttentionGeometry& g) {
    using G = AttentionGeometry;
    const std::int64_t L = g.height * g.width / g.bands;
    Tensor<B> t = reshape(qkv, {1, G::kQkvChannels, -1});
    t = permute(t, {0, 2, 1});
    t = reshape(t, {g.bands, L, G::kHeads, G::kQkvPerHead});
    t = permute(t, {0, 2, 3, 1});
    std::vector<Tensor<B>> parts = expect_parts(
        split(t, {kAttentionHeadWidth, kAttentionHeadWidth, kAttentionHeadWidth}, 2), 3);
    const Tensor<B>& q = parts[0];
    const Tensor<B>& k = parts[1];
    const Tensor<B>& v = parts[2];
    Tensor<B> qt = permute(q, {0, 1, 3, 2});
    Tensor<B> logits = matmul(qt, k);
    logits = mul_scalar(logits, kAttentionScale);
    Tensor<B> weights = softmax(logits, 3);
    Tensor<B> weights_t = permute(weights, {0, 1, 3, 2});
    Tensor<B> o = matmul(v, weights_t);
    auto to_image = [&](const Tensor<B>& h) {
        Tensor<B> r = permute(h, {0, 3, 1, 2});
        r = reshape(r, {1, g.height, g.width, G::kChannels});
        return permute(r, {0, 3, 1, 2});
    };
    Tensor<B> attended = to_image(o);
    Tensor<B> values = to_image(v);
    return {std::move(attended), std::move(values)};
}

template <class B>
Tensor<B> Model<B>::attention_block(int qkv_layer, const AttentionGeometry& g, const Tensor<B>& x,
                                    Path path) const {
    const int positional = qkv_layer + 1, proj = qkv_layer + 2, mlp1 = qkv_layer + 3,
              mlp2 = qkv_layer + 4;
    Tensor<B> q = conv(qkv_layer, x, path);
    auto [attended, values] =
        path == Path::Fast ? band_attention(q, g.bands) : band_attention_reference(q, g);
    Tensor<B> s = conv(positional, values, path, &attended); // attended + positional(values)
    Tensor<B> x1 = conv(proj, s, path, &x);
    Tensor<B> m = conv(mlp1, x1, path);
    return conv(mlp2, m, path, &x1);
}

template <class B>
Tensor<B> Model<B>::attention_stage(const AttentionStageLayers& l, const Tensor<B>& scale,
                                    const Tensor<B>& x, Path path) const {
    Tensor<B> y0 = conv(l.entry, x, path);
    std::vector<Tensor<B>> gathered{y0};
    Tensor<B> xi = y0;
    for (int i = 1; i <= AttentionStageLayers::kBlocks; ++i) {
        xi = attention_block(l.qkv(i), l.geometry, xi, path);
        if (i % AttentionStageLayers::kGatherEvery == 0) gathered.push_back(xi);
    }
    Tensor<B> e = conv(l.exit(), cat(std::move(gathered), 1), path);
    Tensor<B> s = mul(scale, e);
    return add(x, s);
}

template <class B>
Tensor<B> Model<B>::detect_head(const HeadLayers& l, Tensor<B> x, Path path) const {
    return HeadBeside<B>(*this, l, std::move(x), path).finish();
}

template <class B>
Tensor<B> Model<B>::decode(const Tensor<B>& head1, const Tensor<B>& head2, const Tensor<B>& head3,
                           Path path) const {
    using namespace network;
    const std::int64_t n = kAnchors;
    Tensor<B> lt_anchor = anchor_points_lt.value();
    Tensor<B> rb_anchor = anchor_points_rb.value();
    Tensor<B> strides = anchor_strides.value();
    Tensor<B> joined = cat(std::vector<Tensor<B>>{head1, head2, head3}, 2);
    std::vector<Tensor<B>> parts =
        expect_parts(split(joined, {kBoxSides * kBoxBins, kClasses}, 1), 2);
    Tensor<B> bins = reshape(parts[0], {1, kBoxSides, kBoxBins, n});
    Tensor<B> scores = sigmoid(parts[1]);
    bins = permute(bins, {0, 2, 1, 3});
    bins = softmax(bins, 1);
    Tensor<B> dist = conv(kExpectedBin, bins, path);
    dist = reshape(dist, {1, kBoxSides, n});
    Tensor<B> lt = slice(dist, {{0, 1}, {0, 2}, {0, n}});
    Tensor<B> rb = slice(dist, {{0, 1}, {2, 4}, {0, n}});
    Tensor<B> x1y1 = sub(lt_anchor, lt);
    Tensor<B> x2y2 = add(rb_anchor, rb);
    Tensor<B> sum = add(x1y1, x2y2);
    Tensor<B> size = sub(x2y2, x1y1);
    Tensor<B> centre = div_scalar(sum, 2.0f);
    Tensor<B> boxes = cat(std::vector<Tensor<B>>{std::move(centre), std::move(size)}, 1);
    Tensor<B> scaled = mul(boxes, unsqueeze(strides, 0));
    return cat(std::vector<Tensor<B>>{std::move(scaled), std::move(scores)}, 1);
}

// ---------------------------------------------------------------------------------------------
// The pass

template <class B>
Tensor<B> Model<B>::forward(Tensor<B> input) const {
    return forward_with(std::move(input), Path::Fast);
}

template <class B>
Tensor<B> Model<B>::forward_reference(Tensor<B> input) const {
    return forward_with(std::move(input), Path::Reference);
}

template <class B>
Tensor<B> Model<B>::forward_observed(Tensor<B> input, const ConvObserver<B>& observer,
                                     Path path) const {
    struct Scope {
        const ConvObserver<B>* previous;
        ~Scope() { active_conv_observer<B>() = previous; }
    } scope{active_conv_observer<B>()};
    active_conv_observer<B>() = &observer;
    return forward_with(std::move(input), path);
}

template <class B>
Tensor<B> Model<B>::forward_with(Tensor<B> input, Path path, const StageProbe<B>* probe) const {
    auto seen = [probe](std::string_view stage, const Tensor<B>& t) {
        if (probe && *probe) (*probe)(stage, t);
    };
    auto seen_as = [&seen](std::string_view stage) {
        return [&seen, stage](const Tensor<B>& t) { seen(stage, t); };
    };
    // On a graphics adapter the pass goes to the device in a few command buffers, not one per
    // operation.
    std::optional<DeviceBatch> batch;
    if constexpr (std::is_same_v<B, Gpu>) batch.emplace(input.device());
    Tensor<B> scale3 = stage3_scale.value();
    Tensor<B> scale4 = stage4_scale.value();
    // The anchor constants are read here too, so every constant is read in field order.
    (void)anchor_points_lt.value();
    (void)anchor_points_rb.value();
    (void)anchor_strides.value();
    using V = std::vector<Tensor<B>>;

    Tensor<B> x = conv(network::kStem.first, input, path);
    input = Tensor<B>(); // release the picture
    x = conv(network::kStem.second, x, path);
    seen("stem", x);
    x = split_stage(network::kStage1, std::move(x), path);
    seen("stage1", x);
    x = conv(network::kDownStage2, x, path);
    Tensor<B> p3 = split_stage(network::kStage2, std::move(x), path);
    seen("stage2", p3);
    x = conv(network::kDownStage3, p3, path);
    Tensor<B> p4 = attention_stage(network::kStage3, scale3, x, path);
    seen("stage3", p4);
    x = conv(network::kDownStage4, p4, path);
    Tensor<B> p5 = attention_stage(network::kStage4, scale4, x, path);
    seen("stage4", p5);
    x = Tensor<B>();

    Tensor<B> n4 =
        chain_stage(network::kNeck1, cat(V{upsample1.forward(p5), std::move(p4)}, 1), path);
    seen("neck1", n4);
    Tensor<B> s3 =
        chain_stage(network::kNeck2, cat(V{upsample2.forward(n4), std::move(p3)}, 1), path);
    seen("neck2", s3);

    // The bottom-up path: each stage reads its own downsampling of the map before it, and the
    // head on that map runs beside the stage.
    Tensor<B> down = conv(network::kDownNeck3, s3, path);
    HeadBeside<B> head1(*this, network::kHead1, std::move(s3), path, seen_as("head1"));
    Tensor<B> s4 =
        chain_stage(network::kNeck3, cat(V{std::move(down), std::move(n4)}, 1), path, &head1);
    seen("neck3", s4);
    down = conv(network::kDownNeck4, s4, path);
    HeadBeside<B> head2(*this, network::kHead2, std::move(s4), path, seen_as("head2"));
    Tensor<B> s5 =
        split_stage(network::kNeck4, cat(V{std::move(down), std::move(p5)}, 1), path, &head2);
    seen("neck4", s5);
    Tensor<B> h3 = detect_head(network::kHead3, std::move(s5), path);
    seen("head3", h3);

    Tensor<B> out = decode(head1.finish(), head2.finish(), h3, path);
    seen("decode", out);
    return out;
}

template struct ConvLayer<Cpu>;
template struct ConvLayer<Gpu>;
template struct Model<Cpu>;
template struct Model<Gpu>;
template Tensor<Cpu> NearestUpsample::forward<Cpu>(const Tensor<Cpu>&) const;
template Tensor<Gpu> NearestUpsample::forward<Gpu>(const Tensor<Gpu>&) const;
template std::pair<Tensor<Cpu>, Tensor<Cpu>>
band_attention_reference<Cpu>(const Tensor<Cpu>&, const AttentionGeometry&);
template std::pair<Tensor<Gpu>, Tensor<Gpu>>
band_attention_reference<Gpu>(const Tensor<Gpu>&, const AttentionGeometry&);

} // namespace vashtralen
