// vashtralen-record-writer: writes the parameter record that the program embeds, deterministically
// from a seed. See --help for how the values are made.
#include "core/src/model/last.hpp"
#include "record_encoder.hpp"
#include "synthetic_parameters.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vashtralen;
using namespace vashtralen::record_writer;

// Printed by --help as the app's description; the raw string keeps its line breaks and indentation
// as typed. The targets 1.0 and 0.5, the 1/32 and 1/64 steps and the 0.75 threshold repeat numbers
// held in calibrate_parameters, so a change there must be made here too.
constexpr const char* kDescription = R"(Writes the parameter record of the detection network.

The record holds, in the order of the network's fields: the two stage scales, the anchor tables
and strides, and the weight and bias of each of the 212 convolution layers, each under a
13-character base32hex identifier. Everything follows from --seed:

  * anchor points and strides are the exact grid values (cell centres of the 128 x 128, 64 x 64
    and 32 x 32 grids; strides 8, 16, 32); conv212's weight holds the bin indices 0 .. 15 and it
    has no bias;
  * every other weight and bias is drawn uniformly from [-1/sqrt(fan_in), 1/sqrt(fan_in)];
    the stage scales are drawn per channel from [0.05, 0.15].

Plain draws make the deep network forget its input, so the writer calibrates them:
  1. one forward pass over a smooth random picture, in which after every convolution
     (conv1 .. conv211, in forward order) the spread of its output before any activation is
     measured and the layer's weight and bias are both multiplied by a = target / std, which
     scales that output by exactly a; the pass goes on with the scaled output. The target is
     1.0, and 0.5 for the attention's qkv layers. Scales are rounded to 1/32 in log2, so the
     result does not hang on the last bits of the arithmetic. (The pass runs on the fast path
     with each convolution's activation and residual sum applied after the measurement.);
  2. one more pass over a letterboxed flat-coloured picture; the class-logit biases of the three
     heads are then shifted together so that the threshold score 0.75 lies halfway (in logits)
     between the top class scores of the two pictures, rounded to 1/64: pictures with structure
     land above it, flat ones below.)";

} // namespace

// Runs parse, draw, calibrate and write in that order, since calibration rescales the drawn values
// in place and the file takes whatever params then holds. Returns 0 on success and 1 when the
// record cannot be written.
int main(int argc, char** argv) {
    CLI::App app{kDescription, "vashtralen-record-writer"};
    std::string output;
    std::uint64_t seed = kDefaultSeed;
    bool calibrate = true;
    app.add_option("-o,--output", output, "Record file to write")->required();
    // capture_default_str puts the built-in seed into the help text, so it must run after seed has
    // its default.
    app.add_option("--seed", seed, "Seed of every drawn value and identifier")
        ->capture_default_str();
    // The leading "!" makes this a negated flag: giving it stores false in calibrate, which
    // otherwise stays true.
    app.add_flag("!--no-calibration", calibrate,
                 "Write the plain draws without calibrating them (for quick experiments)");
    // On --help or a bad argument this macro returns from main with CLI11's own exit code, before
    // anything is drawn.
    CLI11_PARSE(app, argc, argv);

    const auto t0 = std::chrono::steady_clock::now();
    SyntheticParameters params = draw_parameters(seed);
    if (calibrate) {
        // The same seed goes in again because it also fixes the smooth picture that the layers are
        // measured on.
        const CalibrationReport report = calibrate_parameters(params, seed);
        std::fprintf(
            stderr,
            "record-writer: calibrated %d layers; top class logits %.3f (smooth) %.3f (flat); "
            "class bias shift %+.4f (observed pass %.1f s, plain pass %.1f s)\n",
            report.layers, report.top_logits[0], report.top_logits[1], report.class_bias_shift,
            report.observed_pass_s, report.fast_pass_s);
    }
    // The output path is first opened here, so an existing record stays untouched until the new
    // values are ready.
    if (!write_record_file(params, output)) {
        std::cerr << "vashtralen-record-writer: cannot write " << output << "\n";
        return 1;
    }
    // Covers drawing, calibration and writing, but not argument parsing.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "record-writer: wrote %s in %.1f s\n", output.c_str(), s);
    return 0;
}
