// The convolution's geometry and epilogue as specialisation constants, from id CONV_SPEC_BASE on
// (defined by the including shader).
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_KH) const uint KH = 1;
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_KW) const uint KW = 1;
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_SH) const uint SH = 1;
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_SW) const uint SW = 1;
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_PH) const uint PH = 0;
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_PW) const uint PW = 0;
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_DH) const uint DH = 1;
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_DW) const uint DW = 1;
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_HAS_BIAS) const bool HAS_BIAS = false;
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_SILU) const bool SILU = false;
layout(constant_id = CONV_SPEC_BASE + GPU_SPEC_CONV_RES) const bool RES = false;
