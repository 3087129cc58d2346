// What the GPU backend's C++ and its shaders must agree on, read by both: the C++ includes this
// file and so does GLSL, so it holds plain #define lines only.
#ifndef VASHTRALEN_GPU_CONTRACT_H
#define VASHTRALEN_GPU_CONTRACT_H

// Invocations per workgroup of the one-dimensional shaders: chosen per device (a power of two, at
// most GPU_GROUP_SIZE) and given to every pipeline as specialisation constant GPU_SPEC_GROUP_SIZE,
// an id above every shader's own. The row softmax takes at most GPU_SOFTMAX_ROW_GROUP_SIZE of them.
#define GPU_GROUP_SIZE 256
#define GPU_SOFTMAX_ROW_GROUP_SIZE 128
#define GPU_SPEC_GROUP_SIZE 100

// Push constants every pipeline layout takes (the least every Vulkan device offers).
#define GPU_MAX_PUSH_BYTES 128

// Dimensions of an index space the strided shaders walk (the tensors' rank limit).
#define GPU_MAX_RANK 6

// binary.comp: the operation (specialisation constant GPU_SPEC_OP).
#define GPU_BINARY_ADD 0
#define GPU_BINARY_SUB 1
#define GPU_BINARY_MUL 2

// unary.comp: the operation (specialisation constant GPU_SPEC_OP).
#define GPU_UNARY_MUL_SCALAR 0
#define GPU_UNARY_DIV_SCALAR 1
#define GPU_UNARY_SIGMOID 2
#define GPU_UNARY_SILU 3

#define GPU_SPEC_OP 0

// softmax_rows.comp: invocations per row.
#define GPU_SPEC_ROW_GROUP 0

// gemm_decl.glsl (matmul.comp and conv_gemm.comp): the tiling.
#define GPU_SPEC_GEMM_THREADS 0
#define GPU_SPEC_GEMM_WG_M 1
#define GPU_SPEC_GEMM_WG_N 2
#define GPU_SPEC_GEMM_TM 3
#define GPU_SPEC_GEMM_TN 4
#define GPU_SPEC_GEMM_BK 5
#define GPU_SPEC_GEMM_COUNT 6

// The convolution's geometry and epilogue: conv_gemm.comp takes them after the tiling, from
// GPU_SPEC_GEMM_COUNT on; conv_depthwise.comp from 0.
#define GPU_SPEC_CONV_KH 0
#define GPU_SPEC_CONV_KW 1
#define GPU_SPEC_CONV_SH 2
#define GPU_SPEC_CONV_SW 3
#define GPU_SPEC_CONV_PH 4
#define GPU_SPEC_CONV_PW 5
#define GPU_SPEC_CONV_DH 6
#define GPU_SPEC_CONV_DW 7
#define GPU_SPEC_CONV_HAS_BIAS 8
#define GPU_SPEC_CONV_SILU 9
#define GPU_SPEC_CONV_RES 10
#define GPU_SPEC_CONV_COUNT 11

// band_attention.comp: queries per workgroup, keys per tile, channels per head and the logit scale
// (its f32 bits).
#define GPU_SPEC_ATTENTION_QB 0
#define GPU_SPEC_ATTENTION_KT 1
#define GPU_SPEC_ATTENTION_D 2
#define GPU_SPEC_ATTENTION_SCALE 3
#define GPU_SPEC_ATTENTION_COUNT 4

#endif
