#include "console/src/processor/driver.hpp"

#include "console/src/processor/sanitize.hpp"
#include "console/src/utf8.hpp"

namespace vashtralen::processor {

namespace fs = std::filesystem;

const char* size_class(std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
    if (!size) return "medium";
    const std::uint64_t pixels = std::uint64_t{size->first} * size->second;
    if (pixels < 1'000'000) return "small";
    if (pixels < 4'000'000) return "medium";
    return "large";
}

NameParts copy_name(const fs::path& image, std::uint64_t n) {
    auto folder = final_name(image.parent_path());
    std::string folder_part =
        sanitize_component(folder && is_valid_utf8(*folder) ? *folder : std::string("unknown"));
    auto stem = file_stem(image);
    std::string stem_part =
        sanitize_component(stem && is_valid_utf8(*stem) ? *stem : std::string("file"));
    return {folder_part + "_" + stem_part + "_" + std::to_string(n),
            file_extension(image).value_or("")};
}

namespace {

class RunErrorCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "vashtralen run"; }
    std::string message(int) const override {
        return "the input is a file, so the output folder cannot lie inside it: name one with -o";
    }
};

} // namespace

std::error_code output_inside_file_error() {
    static const RunErrorCategory category;
    return {1, category};
}

} // namespace vashtralen::processor
