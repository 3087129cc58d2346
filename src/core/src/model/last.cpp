#include "core/src/model/last.hpp"

#include "base/panic.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <source_location>
#include <string>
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
      anchor_strides(deferred_zeros(device, {1, network::kAnchors})), conv1(make_layer(1, device)),
      conv2(make_layer(2, device)), conv3(make_layer(3, device)), conv4(make_layer(4, device)),
      conv5(make_layer(5, device)), conv6(make_layer(6, device)), conv7(make_layer(7, device)),
      conv8(make_layer(8, device)), conv9(make_layer(9, device)), conv10(make_layer(10, device)),
      conv11(make_layer(11, device)), conv12(make_layer(12, device)),
      conv13(make_layer(13, device)), conv14(make_layer(14, device)),
      conv15(make_layer(15, device)), conv16(make_layer(16, device)),
      conv17(make_layer(17, device)), conv18(make_layer(18, device)),
      conv19(make_layer(19, device)), conv20(make_layer(20, device)),
      conv21(make_layer(21, device)), conv22(make_layer(22, device)),
      conv23(make_layer(23, device)), conv24(make_layer(24, device)),
      conv25(make_layer(25, device)), conv26(make_layer(26, device)),
      conv27(make_layer(27, device)), conv28(make_layer(28, device)),
      conv29(make_layer(29, device)), conv30(make_layer(30, device)),
      conv31(make_layer(31, device)), conv32(make_layer(32, device)),
      conv33(make_layer(33, device)), conv34(make_layer(34, device)),
      conv35(make_layer(35, device)), conv36(make_layer(36, device)),
      conv37(make_layer(37, device)), conv38(make_layer(38, device)),
      conv39(make_layer(39, device)), conv40(make_layer(40, device)),
      conv41(make_layer(41, device)), conv42(make_layer(42, device)),
      conv43(make_layer(43, device)), conv44(make_layer(44, device)),
      conv45(make_layer(45, device)), conv46(make_layer(46, device)),
      conv47(make_layer(47, device)), conv48(make_layer(48, device)),
      conv49(make_layer(49, device)), conv50(make_layer(50, device)),
      conv51(make_layer(51, device)), conv52(make_layer(52, device)),
      conv53(make_layer(53, device)), conv54(make_layer(54, device)),
      conv55(make_layer(55, device)), conv56(make_layer(56, device)),
      conv57(make_layer(57, device)), conv58(make_layer(58, device)),
      conv59(make_layer(59, device)), conv60(make_layer(60, device)),
      conv61(make_layer(61, device)), conv62(make_layer(62, device)),
      conv63(make_layer(63, device)), conv64(make_layer(64, device)),
      conv65(make_layer(65, device)), conv66(make_layer(66, device)),
      conv67(make_layer(67, device)), conv68(make_layer(68, device)),
      conv69(make_layer(69, device)), conv70(make_layer(70, device)),
      conv71(make_layer(71, device)), conv72(make_layer(72, device)),
      conv73(make_layer(73, device)), conv74(make_layer(74, device)),
      conv75(make_layer(75, device)), conv76(make_layer(76, device)),
      conv77(make_layer(77, device)), conv78(make_layer(78, device)),
      conv79(make_layer(79, device)), conv80(make_layer(80, device)),
      conv81(make_layer(81, device)), conv82(make_layer(82, device)),
      conv83(make_layer(83, device)), conv84(make_layer(84, device)),
      conv85(make_layer(85, device)), conv86(make_layer(86, device)),
      conv87(make_layer(87, device)), conv88(make_layer(88, device)),
      conv89(make_layer(89, device)), conv90(make_layer(90, device)),
      conv91(make_layer(91, device)), conv92(make_layer(92, device)),
      conv93(make_layer(93, device)), conv94(make_layer(94, device)),
      conv95(make_layer(95, device)), conv96(make_layer(96, device)),
      conv97(make_layer(97, device)), conv98(make_layer(98, device)),
      conv99(make_layer(99, device)), conv100(make_layer(100, device)),
      conv101(make_layer(101, device)), conv102(make_layer(102, device)),
      conv103(make_layer(103, device)), conv104(make_layer(104, device)),
      conv105(make_layer(105, device)), conv106(make_layer(106, device)),
      conv107(make_layer(107, device)), conv108(make_layer(108, device)),
      conv109(make_layer(109, device)), conv110(make_layer(110, device)),
      conv111(make_layer(111, device)), conv112(make_layer(112, device)),
      conv113(make_layer(113, device)), conv114(make_layer(114, device)),
      conv115(make_layer(115, device)), conv116(make_layer(116, device)),
      conv117(make_layer(117, device)), conv118(make_layer(118, device)),
      conv119(make_layer(119, device)), conv120(make_layer(120, device)),
      conv121(make_layer(121, device)), upsample1(NearestUpsample::doubling()),
      conv122(make_layer(122, device)), conv123(make_layer(123, device)),
      conv124(make_layer(124, device)), conv125(make_layer(125, device)),
      conv126(make_layer(126, device)), conv127(make_layer(127, device)),
      conv128(make_layer(128, device)), conv129(make_layer(129, device)),
      conv130(make_layer(130, device)), conv131(make_layer(131, device)),
      conv132(make_layer(132, device)), conv133(make_layer(133, device)),
      conv134(make_layer(134, device)), conv135(make_layer(135, device)),
      conv136(make_layer(136, device)), conv137(make_layer(137, device)),
      upsample2(NearestUpsample::doubling()), conv138(make_layer(138, device)),
      conv139(make_layer(139, device)), conv140(make_layer(140, device)),
      conv141(make_layer(141, device)), conv142(make_layer(142, device)),
      conv143(make_layer(143, device)), conv144(make_layer(144, device)),
      conv145(make_layer(145, device)), conv146(make_layer(146, device)),
      conv147(make_layer(147, device)), conv148(make_layer(148, device)),
      conv149(make_layer(149, device)), conv150(make_layer(150, device)),
      conv151(make_layer(151, device)), conv152(make_layer(152, device)),
      conv153(make_layer(153, device)), conv154(make_layer(154, device)),
      conv155(make_layer(155, device)), conv156(make_layer(156, device)),
      conv157(make_layer(157, device)), conv158(make_layer(158, device)),
      conv159(make_layer(159, device)), conv160(make_layer(160, device)),
      conv161(make_layer(161, device)), conv162(make_layer(162, device)),
      conv163(make_layer(163, device)), conv164(make_layer(164, device)),
      conv165(make_layer(165, device)), conv166(make_layer(166, device)),
      conv167(make_layer(167, device)), conv168(make_layer(168, device)),
      conv169(make_layer(169, device)), conv170(make_layer(170, device)),
      conv171(make_layer(171, device)), conv172(make_layer(172, device)),
      conv173(make_layer(173, device)), conv174(make_layer(174, device)),
      conv175(make_layer(175, device)), conv176(make_layer(176, device)),
      conv177(make_layer(177, device)), conv178(make_layer(178, device)),
      conv179(make_layer(179, device)), conv180(make_layer(180, device)),
      conv181(make_layer(181, device)), conv182(make_layer(182, device)),
      conv183(make_layer(183, device)), conv184(make_layer(184, device)),
      conv185(make_layer(185, device)), conv186(make_layer(186, device)),
      conv187(make_layer(187, device)), conv188(make_layer(188, device)),
      conv189(make_layer(189, device)), conv190(make_layer(190, device)),
      conv191(make_layer(191, device)), conv192(make_layer(192, device)),
      conv193(make_layer(193, device)), conv194(make_layer(194, device)),
      conv195(make_layer(195, device)), conv196(make_layer(196, device)),
      conv197(make_layer(197, device)), conv198(make_layer(198, device)),
      conv199(make_layer(199, device)), conv200(make_layer(200, device)),
      conv201(make_layer(201, device)), conv202(make_layer(202, device)),
      conv203(make_layer(203, device)), conv204(make_layer(204, device)),
      conv205(make_layer(205, device)), conv206(make_layer(206, device)),
      conv207(make_layer(207, device)), conv208(make_layer(208, device)),
      conv209(make_layer(209, device)), conv210(make_layer(210, device)),
      conv211(make_layer(211, device)), conv212(make_layer(212, device)), backend(),
      device(device) {}

template <class B>
std::array<ConvLayer<B>*, kConvLayerCount> Model<B>::layers() {
    return {
        &conv1,   &conv2,   &conv3,   &conv4,   &conv5,   &conv6,   &conv7,   &conv8,   &conv9,
        &conv10,  &conv11,  &conv12,  &conv13,  &conv14,  &conv15,  &conv16,  &conv17,  &conv18,
        &conv19,  &conv20,  &conv21,  &conv22,  &conv23,  &conv24,  &conv25,  &conv26,  &conv27,
        &conv28,  &conv29,  &conv30,  &conv31,  &conv32,  &conv33,  &conv34,  &conv35,  &conv36,
        &conv37,  &conv38,  &conv39,  &conv40,  &conv41,  &conv42,  &conv43,  &conv44,  &conv45,
        &conv46,  &conv47,  &conv48,  &conv49,  &conv50,  &conv51,  &conv52,  &conv53,  &conv54,
        &conv55,  &conv56,  &conv57,  &conv58,  &conv59,  &conv60,  &conv61,  &conv62,  &conv63,
        &conv64,  &conv65,  &conv66,  &conv67,  &conv68,  &conv69,  &conv70,  &conv71,  &conv72,
        &conv73,  &conv74,  &conv75,  &conv76,  &conv77,  &conv78,  &conv79,  &conv80,  &conv81,
        &conv82,  &conv83,  &conv84,  &conv85,  &conv86,  &conv87,  &conv88,  &conv89,  &conv90,
        &conv91,  &conv92,  &conv93,  &conv94,  &conv95,  &conv96,  &conv97,  &conv98,  &conv99,
        &conv100, &conv101, &conv102, &conv103, &conv104, &conv105, &conv106, &conv107, &conv108,
        &conv109, &conv110, &conv111, &conv112, &conv113, &conv114, &conv115, &conv116, &conv117,
        &conv118, &conv119, &conv120, &conv121, &conv122, &conv123, &conv124, &conv125, &conv126,
        &conv127, &conv128, &conv129, &conv130, &conv131, &conv132, &conv133, &conv134, &conv135,
        &conv136, &conv137, &conv138, &conv139, &conv140, &conv141, &conv142, &conv143, &conv144,
        &conv145, &conv146, &conv147, &conv148, &conv149, &conv150, &conv151, &conv152, &conv153,
        &conv154, &conv155, &conv156, &conv157, &conv158, &conv159, &conv160, &conv161, &conv162,
        &conv163, &conv164, &conv165, &conv166, &conv167, &conv168, &conv169, &conv170, &conv171,
        &conv172, &conv173, &conv174, &conv175, &conv176, &conv177, &conv178, &conv179, &conv180,
        &conv181, &conv182, &conv183, &conv184, &conv185, &conv186, &conv187, &conv188, &conv189,
        &conv190, &conv191, &conv192, &conv193, &conv194, &conv195, &conv196, &conv197, &conv198,
        &conv199, &conv200, &conv201, &conv202, &conv203, &conv204, &conv205, &conv206, &conv207,
        &conv208, &conv209, &conv210, &conv211, &conv212};
}

template <class B>
std::array<const ConvLayer<B>*, kConvLayerCount> Model<B>::layers() const {
    return {
        &conv1,   &conv2,   &conv3,   &conv4,   &conv5,   &conv6,   &conv7,   &conv8,   &conv9,
        &conv10,  &conv11,  &conv12,  &conv13,  &conv14,  &conv15,  &conv16,  &conv17,  &conv18,
        &conv19,  &conv20,  &conv21,  &conv22,  &conv23,  &conv24,  &conv25,  &conv26,  &conv27,
        &conv28,  &conv29,  &conv30,  &conv31,  &conv32,  &conv33,  &conv34,  &conv35,  &conv36,
        &conv37,  &conv38,  &conv39,  &conv40,  &conv41,  &conv42,  &conv43,  &conv44,  &conv45,
        &conv46,  &conv47,  &conv48,  &conv49,  &conv50,  &conv51,  &conv52,  &conv53,  &conv54,
        &conv55,  &conv56,  &conv57,  &conv58,  &conv59,  &conv60,  &conv61,  &conv62,  &conv63,
        &conv64,  &conv65,  &conv66,  &conv67,  &conv68,  &conv69,  &conv70,  &conv71,  &conv72,
        &conv73,  &conv74,  &conv75,  &conv76,  &conv77,  &conv78,  &conv79,  &conv80,  &conv81,
        &conv82,  &conv83,  &conv84,  &conv85,  &conv86,  &conv87,  &conv88,  &conv89,  &conv90,
        &conv91,  &conv92,  &conv93,  &conv94,  &conv95,  &conv96,  &conv97,  &conv98,  &conv99,
        &conv100, &conv101, &conv102, &conv103, &conv104, &conv105, &conv106, &conv107, &conv108,
        &conv109, &conv110, &conv111, &conv112, &conv113, &conv114, &conv115, &conv116, &conv117,
        &conv118, &conv119, &conv120, &conv121, &conv122, &conv123, &conv124, &conv125, &conv126,
        &conv127, &conv128, &conv129, &conv130, &conv131, &conv132, &conv133, &conv134, &conv135,
        &conv136, &conv137, &conv138, &conv139, &conv140, &conv141, &conv142, &conv143, &conv144,
        &conv145, &conv146, &conv147, &conv148, &conv149, &conv150, &conv151, &conv152, &conv153,
        &conv154, &conv155, &conv156, &conv157, &conv158, &conv159, &conv160, &conv161, &conv162,
        &conv163, &conv164, &conv165, &conv166, &conv167, &conv168, &conv169, &conv170, &conv171,
        &conv172, &conv173, &conv174, &conv175, &conv176, &conv177, &conv178, &conv179, &conv180,
        &conv181, &conv182, &conv183, &conv184, &conv185, &conv186, &conv187, &conv188, &conv189,
        &conv190, &conv191, &conv192, &conv193, &conv194, &conv195, &conv196, &conv197, &conv198,
        &conv199, &conv200, &conv201, &conv202, &conv203, &conv204, &conv205, &conv206, &conv207,
        &conv208, &conv209, &conv210, &conv211, &conv212};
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

template <class B>
Tensor<B> Model<B>::residual_pair(int first, int second, const Tensor<B>& x, Path path) const {
    Tensor<B> t = conv(first, x, path);
    return conv(second, t, path, &x);
}

template <class B>
Tensor<B> Model<B>::dual_path_block(const DualPathLayers& l, const Tensor<B>& x, Path path) const {
    Tensor<B> a = conv(l.cv_a, x, path);
    Tensor<B> b = conv(l.cv_b, x, path);
    Tensor<B> r1 = residual_pair(l.pair1_first, l.pair1_second, a, path);
    Tensor<B> r2 = residual_pair(l.pair2_first, l.pair2_second, r1, path);
    return conv(l.merge, cat(std::vector<Tensor<B>>{std::move(r2), std::move(b)}, 1), path);
}

template <class B>
Tensor<B> Model<B>::split_stage(const StageLayers& l, const Tensor<B>& x, Path path) const {
    Tensor<B> e = conv(l.entry, x, path);
    const std::int64_t half = e.dim(1) / 2;
    std::vector<Tensor<B>> h = expect_parts(split(e, {half, half}, 1), 2);
    Tensor<B> y1 = dual_path_block(l.block1, h[1], path);
    Tensor<B> y2 = dual_path_block(l.block2, y1, path);
    return conv(
        l.exit,
        cat(std::vector<Tensor<B>>{std::move(h[0]), std::move(h[1]), std::move(y1), std::move(y2)},
            1),
        path);
}

template <class B>
Tensor<B> Model<B>::chain_stage(const StageLayers& l, const Tensor<B>& x, Path path) const {
    Tensor<B> y0 = conv(l.entry, x, path);
    Tensor<B> y1 = dual_path_block(l.block1, y0, path);
    Tensor<B> y2 = dual_path_block(l.block2, y1, path);
    return conv(l.exit, cat(std::vector<Tensor<B>>{std::move(y0), std::move(y1), std::move(y2)}, 1),
                path);
}

template <class B>
std::pair<Tensor<B>, Tensor<B>> band_attention_reference(const Tensor<B>& qkv,
                                                         const AttentionGeometry& g) {
    const std::int64_t L = g.height * g.width / g.bands;
    Tensor<B> t = reshape(qkv, {1, 1152, -1});
    t = permute(t, {0, 2, 1});
    t = reshape(t, {g.bands, L, 12, 96});
    t = permute(t, {0, 2, 3, 1});
    std::vector<Tensor<B>> parts = expect_parts(split(t, {32, 32, 32}, 2), 3);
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
        r = reshape(r, {1, g.height, g.width, 384});
        return permute(r, {0, 3, 1, 2});
    };
    Tensor<B> attended = to_image(o);
    Tensor<B> values = to_image(v);
    return {std::move(attended), std::move(values)};
}

template <class B>
Tensor<B> Model<B>::attention_block(int qkv_layer, const AttentionGeometry& g, const Tensor<B>& x,
                                    Path path) const {
    Tensor<B> q = conv(qkv_layer, x, path);
    auto [attended, values] =
        path == Path::Fast ? band_attention(q, g.bands) : band_attention_reference(q, g);
    Tensor<B> s = conv(qkv_layer + 1, values, path, &attended); // attended + positional(values)
    Tensor<B> x1 = conv(qkv_layer + 2, s, path, &x);
    Tensor<B> m = conv(qkv_layer + 3, x1, path);
    return conv(qkv_layer + 4, m, path, &x1);
}

template <class B>
Tensor<B> Model<B>::attention_stage(const AttentionStageLayers& l, const Tensor<B>& scale,
                                    const Tensor<B>& x, Path path) const {
    Tensor<B> y0 = conv(l.entry, x, path);
    std::vector<Tensor<B>> gathered{y0};
    Tensor<B> xi = y0;
    for (int i = 1; i <= 8; ++i) {
        xi = attention_block(l.entry + 5 * i - 4, l.geometry, xi, path);
        if (i % 2 == 0) gathered.push_back(xi);
    }
    Tensor<B> e = conv(l.entry + 41, cat(std::move(gathered), 1), path);
    Tensor<B> s = mul(scale, e);
    return add(x, s);
}

template <class B>
Tensor<B> Model<B>::detect_head(const HeadLayers& l, const Tensor<B>& x, Path path) const {
    Tensor<B> b = conv(l.box1, x, path);
    Tensor<B> k = conv(l.class_dw1, x, path);
    b = conv(l.box2, b, path);
    k = conv(l.class_pw1, k, path);
    Tensor<B> box = conv(l.box_out, b, path);
    k = conv(l.class_dw2, k, path);
    k = conv(l.class_pw2, k, path);
    Tensor<B> cls = conv(l.class_out, k, path);
    Tensor<B> y = cat(std::vector<Tensor<B>>{std::move(box), std::move(cls)}, 1);
    return reshape(y, {1, 67, -1});
}

template <class B>
Tensor<B> Model<B>::decode(const Tensor<B>& head1, const Tensor<B>& head2, const Tensor<B>& head3,
                           Path path) const {
    const std::int64_t n = network::kAnchors;
    Tensor<B> lt_anchor = anchor_points_lt.value();
    Tensor<B> rb_anchor = anchor_points_rb.value();
    Tensor<B> strides = anchor_strides.value();
    Tensor<B> joined = cat(std::vector<Tensor<B>>{head1, head2, head3}, 2);
    std::vector<Tensor<B>> parts = expect_parts(split(joined, {64, 3}, 1), 2);
    Tensor<B> bins = reshape(parts[0], {1, 4, 16, n});
    Tensor<B> scores = sigmoid(parts[1]);
    bins = permute(bins, {0, 2, 1, 3});
    bins = softmax(bins, 1);
    Tensor<B> dist = conv(212, bins, path);
    dist = reshape(dist, {1, 4, n});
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
    Tensor<B> scale3 = stage3_scale.value();
    Tensor<B> scale4 = stage4_scale.value();
    // The anchor constants are read here too, so every constant is read in field order.
    (void)anchor_points_lt.value();
    (void)anchor_points_rb.value();
    (void)anchor_strides.value();

    Tensor<B> x = conv(1, input, path);
    input = Tensor<B>(); // release the picture
    x = conv(2, x, path);
    seen("stem", x);
    x = split_stage(network::kStage1, x, path);
    seen("stage1", x);
    x = conv(19, x, path);
    Tensor<B> p3 = split_stage(network::kStage2, x, path);
    seen("stage2", p3);
    x = conv(36, p3, path);
    Tensor<B> p4 = attention_stage(network::kStage3, scale3, x, path);
    seen("stage3", p4);
    x = conv(79, p4, path);
    Tensor<B> p5 = attention_stage(network::kStage4, scale4, x, path);
    seen("stage4", p5);
    x = Tensor<B>();

    Tensor<B> n4 =
        chain_stage(network::kNeck1,
                    cat(std::vector<Tensor<B>>{upsample1.forward(p5), std::move(p4)}, 1), path);
    seen("neck1", n4);
    Tensor<B> s3 =
        chain_stage(network::kNeck2,
                    cat(std::vector<Tensor<B>>{upsample2.forward(n4), std::move(p3)}, 1), path);
    seen("neck2", s3);

    // From here the layers run in field order, each head interleaved with the stage beside it:
    // the same values as head, then stage, but each map is released where the layer order says.
    using V = std::vector<Tensor<B>>;
    auto head_output = [](Tensor<B> box, Tensor<B> cls) {
        return reshape(cat(V{std::move(box), std::move(cls)}, 1), {1, 67, -1});
    };

    // neck3 with head1.
    const StageLayers& n3 = network::kNeck3;
    const HeadLayers& k1 = network::kHead1;
    Tensor<B> d = conv(154, s3, path);
    Tensor<B> hb = conv(k1.box1, s3, path);
    Tensor<B> hk = conv(k1.class_dw1, s3, path);
    s3 = Tensor<B>();
    Tensor<B> x3 = cat(V{std::move(d), std::move(n4)}, 1);
    hb = conv(k1.box2, hb, path);
    hk = conv(k1.class_pw1, hk, path);
    Tensor<B> y0 = conv(n3.entry, x3, path);
    x3 = Tensor<B>();
    Tensor<B> box = conv(k1.box_out, hb, path);
    hk = conv(k1.class_dw2, hk, path);
    Tensor<B> a = conv(n3.block1.cv_a, y0, path);
    Tensor<B> b = conv(n3.block1.cv_b, y0, path);
    hk = conv(k1.class_pw2, hk, path);
    Tensor<B> t = conv(n3.block1.pair1_first, a, path);
    Tensor<B> cls = conv(k1.class_out, hk, path);
    Tensor<B> r = conv(n3.block1.pair1_second, t, path, &a);
    Tensor<B> h1 = head_output(std::move(box), std::move(cls));
    seen("head1", h1);
    r = residual_pair(n3.block1.pair2_first, n3.block1.pair2_second, r, path);
    Tensor<B> y1 = conv(n3.block1.merge, cat(V{std::move(r), std::move(b)}, 1), path);
    Tensor<B> y2 = dual_path_block(n3.block2, y1, path);
    Tensor<B> s4 = conv(n3.exit, cat(V{std::move(y0), std::move(y1), std::move(y2)}, 1), path);
    seen("neck3", s4);

    // neck4 with head2.
    const StageLayers& n4l = network::kNeck4;
    const HeadLayers& k2 = network::kHead2;
    d = conv(179, s4, path);
    hb = conv(k2.box1, s4, path);
    hk = conv(k2.class_dw1, s4, path);
    s4 = Tensor<B>();
    Tensor<B> x4 = cat(V{std::move(d), std::move(p5)}, 1);
    hb = conv(k2.box2, hb, path);
    hk = conv(k2.class_pw1, hk, path);
    Tensor<B> e = conv(n4l.entry, x4, path);
    x4 = Tensor<B>();
    box = conv(k2.box_out, hb, path);
    hk = conv(k2.class_dw2, hk, path);
    hb = Tensor<B>();
    const std::int64_t half = e.dim(1) / 2;
    V h = expect_parts(split(e, {half, half}, 1), 2);
    e = Tensor<B>();
    a = conv(n4l.block1.cv_a, h[1], path);
    b = conv(n4l.block1.cv_b, h[1], path);
    hk = conv(k2.class_pw2, hk, path);
    t = conv(n4l.block1.pair1_first, a, path);
    cls = conv(k2.class_out, hk, path);
    hk = Tensor<B>();
    Tensor<B> h2 = head_output(std::move(box), std::move(cls));
    seen("head2", h2);
    r = conv(n4l.block1.pair1_second, t, path, &a);
    t = Tensor<B>();
    a = Tensor<B>();
    r = residual_pair(n4l.block1.pair2_first, n4l.block1.pair2_second, r, path);
    y1 = conv(n4l.block1.merge, cat(V{std::move(r), std::move(b)}, 1), path);
    y2 = dual_path_block(n4l.block2, y1, path);
    Tensor<B> s5 = conv(
        n4l.exit, cat(V{std::move(h[0]), std::move(h[1]), std::move(y1), std::move(y2)}, 1), path);
    seen("neck4", s5);
    Tensor<B> h3 = detect_head(network::kHead3, s5, path);
    seen("head3", h3);
    s5 = Tensor<B>();

    Tensor<B> out = decode(h1, h2, h3, path);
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
