// Compute pipelines from the SPIR-V embedded at build time, built once per device, shader and
// specialisation, and kept for the life of the process.
#include "base/panic.hpp"
#include "tensor/gpu/runtime/runtime.hpp"

#include <algorithm>

namespace vashtralen::detail::gpu {

namespace {

// Every pipeline takes its buffers as bindings 0.. of set 0 and kMaxPushBytes of push constants.
std::pair<VkDescriptorSetLayout, VkPipelineLayout> layout_for(DeviceState& st,
                                                              std::uint32_t bindings) {
    // The map has no lock of its own: pipeline() calls this with pipeline_mutex held, and a new
    // caller must do the same. Pipelines with the same binding count share one pair of layouts.
    auto it = st.layouts.find(bindings);
    if (it != st.layouts.end()) return it->second;
    std::vector<VkDescriptorSetLayoutBinding> b(bindings);
    for (std::uint32_t i = 0; i < bindings; ++i)
        b[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = bindings;
    li.pBindings = b.data();
    VkDescriptorSetLayout set;
    vk_check(vkCreateDescriptorSetLayout(st.device, &li, nullptr, &set),
             "vkCreateDescriptorSetLayout");
    // The full kMaxPushBytes is declared whatever the shader uses, so a layout depends on nothing
    // but the binding count, which is the map's key.
    VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, kMaxPushBytes};
    VkPipelineLayoutCreateInfo pi{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pi.setLayoutCount = 1;
    pi.pSetLayouts = &set;
    pi.pushConstantRangeCount = 1;
    pi.pPushConstantRanges = &range;
    VkPipelineLayout layout;
    vk_check(vkCreatePipelineLayout(st.device, &pi, nullptr, &layout), "vkCreatePipelineLayout");
    return st.layouts[bindings] = {set, layout};
}

} // namespace

// One pass gathers decorations, pointer types and variables by id; the join waits for the second
// loop because SPIR-V puts decorations before the types and variables they refer to. A binding
// counts as written unless its variable, or every counted member of its struct, is marked
// NonWritable.
std::uint32_t written_bindings(const ShaderCode& code) {
    // SPIR-V: a five-word header, then instructions whose first word is (word count << 16) |
    // opcode.
    constexpr std::uint32_t kOpTypePointer = 32, kOpVariable = 59, kOpDecorate = 71,
                            kOpMemberDecorate = 72;
    constexpr std::uint32_t kNonWritable = 24, kBinding = 33, kDescriptorSet = 34;
    const std::uint32_t* w = code.words;
    const std::size_t n = *code.bytes / 4;
    std::map<std::uint32_t, std::uint32_t> binding, set, pointee, variable_type;
    std::map<std::uint32_t, bool> non_writable;                // by variable
    std::map<std::uint32_t, std::pair<int, int>> member_flags; // by struct: members, NonWritable
    for (std::size_t i = 5; i < n;) {
        const std::uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
        // A zero count would never advance i, and a count past the end would read beyond the
        // words. Either ends the scan with what was gathered so far.
        if (count == 0 || i + count > n) break;
        if (op == kOpDecorate && count >= 3) {
            if (w[i + 2] == kBinding && count >= 4) binding[w[i + 1]] = w[i + 3];
            if (w[i + 2] == kDescriptorSet && count >= 4) set[w[i + 1]] = w[i + 3];
            if (w[i + 2] == kNonWritable) non_writable[w[i + 1]] = true;
        } else if (op == kOpMemberDecorate && count >= 4) {
            // The member count is the highest decorated index plus one, which works because the
            // members of a buffer block carry Offset decorations. With members 0 and 1 decorated
            // and only 0 NonWritable, the pair is (2, 1) and the block counts as writable.
            auto& [members, readonly] = member_flags[w[i + 1]];
            members = std::max<int>(members, static_cast<int>(w[i + 2]) + 1);
            if (w[i + 3] == kNonWritable) ++readonly;
        } else if (op == kOpTypePointer && count >= 4) {
            pointee[w[i + 1]] = w[i + 3];
        } else if (op == kOpVariable && count >= 4) {
            // The operands run the other way round from OpTypePointer: here the type id comes
            // first and the result id second.
            variable_type[w[i + 2]] = w[i + 1];
        }
        i += count;
    }
    std::uint32_t written = 0;
    for (auto [var, b] : binding) {
        // A variable without a DescriptorSet decoration is taken to be in set 0.
        if (set.count(var) && set[var] != 0) continue;
        bool readonly = non_writable.count(var) > 0;
        if (!readonly && variable_type.count(var) && pointee.count(variable_type[var])) {
            const auto it = member_flags.find(pointee[variable_type[var]]);
            readonly = it != member_flags.end() && it->second.second > 0 &&
                       it->second.second >= it->second.first;
        }
        // The bound keeps the shift defined for a 32-bit mask. If bindings 0 and 1 are readonly
        // and 2 is not, the result is 4.
        if (!readonly && b < 32) written |= 1u << b;
    }
    return written;
}

const Pipeline& pipeline(DeviceState& st, const ShaderCode& code, std::uint32_t bindings,
                         std::span<const std::uint32_t> spec) {
    // The shader is identified by the address of its words, not their content. The group size is
    // left out of the key because the map belongs to one device, whose limits supply it.
    auto key = std::make_tuple(code.words, bindings, std::vector(spec.begin(), spec.end()));
    // Held through the whole build, so threads asking for the same pipeline at once build it once;
    // requests for other pipelines of the device wait too.
    std::lock_guard lock(st.pipeline_mutex);
    auto it = st.pipelines.find(key);
    if (it != st.pipelines.end()) return *it->second;

    auto p = std::make_unique<Pipeline>();
    p->bindings = bindings;
    p->written = written_bindings(code);
    std::tie(p->set_layout, p->layout) = layout_for(st, bindings);

    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = *code.bytes;
    mi.pCode = code.words;
    VkShaderModule module;
    vk_check(vkCreateShaderModule(st.device, &mi, nullptr, &module), "vkCreateShaderModule");

    // The device's group size goes to every pipeline; a shader without that id ignores it.
    std::vector<std::uint32_t> values(spec.begin(), spec.end());
    values.push_back(st.limits.group_size);
    std::vector<VkSpecializationMapEntry> entries(values.size());
    for (std::uint32_t i = 0; i < spec.size(); ++i)
        entries[i] = {i, i * 4u, 4};
    // The group size sits after the caller's values: with three of them, at byte 12. Its id must
    // differ from the ids 0 to spec.size() - 1, since a constant id may appear only once in the
    // map.
    entries.back() = {GPU_SPEC_GROUP_SIZE, static_cast<std::uint32_t>(spec.size()) * 4u, 4};
    // This holds bare pointers into entries and values, so both vectors must stay alive and
    // unresized until the pipeline is created.
    VkSpecializationInfo si{};
    si.mapEntryCount = static_cast<std::uint32_t>(entries.size());
    si.pMapEntries = entries.data();
    si.dataSize = values.size() * 4;
    si.pData = values.data();

    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.stage.pSpecializationInfo = &si;
    ci.layout = p->layout;
    const VkResult r =
        vkCreateComputePipelines(st.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p->pipeline);
    // The module is needed only during creation; destroying it before the result is checked covers
    // the failing path as well.
    vkDestroyShaderModule(st.device, module, nullptr);
    if (r != VK_SUCCESS)
        vk_fail((std::string("vkCreateComputePipelines (") + code.name + ")").c_str(), r);
    // Stored only after success, so a failed build leaves no entry. The map owns the Pipeline
    // through a pointer, so the returned reference stays valid as other entries are added.
    return *(st.pipelines[key] = std::move(p));
}

} // namespace vashtralen::detail::gpu
