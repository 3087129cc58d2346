# The GPU backend's compute shaders: GLSL compiled to SPIR-V at build time with glslc and embedded
# in the library (one read-only array per shader, through an assembler .incbin).
find_package(Vulkan REQUIRED)
find_program(GLSLC glslc REQUIRED)

file(GLOB _shader_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/*.comp)
file(GLOB _shader_includes CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/*.glsl
     ${CMAKE_CURRENT_LIST_DIR}/shaders/*.h)
set(_spv_dir ${CMAKE_CURRENT_BINARY_DIR}/gpu_shaders)
set(_asm ${_spv_dir}/shaders.S)
set(_asm_text "/* Generated: the GPU backend's SPIR-V, one read-only array per shader. */\n")
set(_spvs)
foreach(_src ${_shader_srcs})
  get_filename_component(_name ${_src} NAME_WE)
  set(_spv ${_spv_dir}/${_name}.spv)
  add_custom_command(
    OUTPUT ${_spv}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_spv_dir}
    COMMAND ${GLSLC} --target-env=vulkan1.2 -O -Werror -I ${CMAKE_CURRENT_LIST_DIR}/shaders
            ${_src} -o ${_spv}
    DEPENDS ${_src} ${_shader_includes}
    COMMENT "Compiling shader ${_name}"
    VERBATIM)
  list(APPEND _spvs ${_spv})
  string(APPEND _asm_text "
    .section .rodata.vashtralen_spv_${_name},\"a\",@progbits
    .balign 16
    .globl vashtralen_spv_${_name}
    .type vashtralen_spv_${_name}, @object
vashtralen_spv_${_name}:
    .incbin \"${_spv}\"
.Lvashtralen_spv_${_name}_end:
    .size vashtralen_spv_${_name}, .Lvashtralen_spv_${_name}_end - vashtralen_spv_${_name}
    .balign 8
    .globl vashtralen_spv_${_name}_size
    .type vashtralen_spv_${_name}_size, @object
vashtralen_spv_${_name}_size:
    .quad .Lvashtralen_spv_${_name}_end - vashtralen_spv_${_name}
    .size vashtralen_spv_${_name}_size, 8
")
endforeach()
string(APPEND _asm_text "    .section .note.GNU-stack,\"\",@progbits\n")
file(CONFIGURE OUTPUT ${_asm} CONTENT "${_asm_text}")
set_source_files_properties(${_asm} PROPERTIES OBJECT_DEPENDS "${_spvs}")
set(VASHTRALEN_GPU_SHADER_ASM ${_asm})
