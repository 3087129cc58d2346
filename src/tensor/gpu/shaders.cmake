# The GPU backend's compute shaders: GLSL compiled to SPIR-V at build time with glslc and embedded
# in the library as one generated C++ source per shader (an array of its words).
find_package(Vulkan REQUIRED)
find_program(GLSLC glslc REQUIRED)

file(GLOB _shader_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/*.comp)
file(GLOB _shader_includes CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/*.glsl
     ${CMAKE_CURRENT_LIST_DIR}/shaders/*.h)
set(_spv_dir ${CMAKE_CURRENT_BINARY_DIR}/gpu_shaders)
set(VASHTRALEN_GPU_SHADER_SOURCES)
foreach(_src ${_shader_srcs})
  get_filename_component(_name ${_src} NAME_WE)
  set(_spv ${_spv_dir}/${_name}.spv)
  set(_cpp ${_spv_dir}/${_name}.spv.cpp)
  add_custom_command(
    OUTPUT ${_cpp}
    BYPRODUCTS ${_spv}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_spv_dir}
    COMMAND ${GLSLC} --target-env=vulkan1.2 -O -Werror -I ${CMAKE_CURRENT_LIST_DIR}/shaders
            ${_src} -o ${_spv}
    COMMAND ${CMAKE_COMMAND} -DSPV=${_spv} -DNAME=${_name} -DOUT=${_cpp} -P
            ${CMAKE_CURRENT_LIST_DIR}/shader_to_cpp.cmake
    DEPENDS ${_src} ${_shader_includes} ${CMAKE_CURRENT_LIST_DIR}/shader_to_cpp.cmake
    COMMENT "Compiling shader ${_name}"
    VERBATIM)
  list(APPEND VASHTRALEN_GPU_SHADER_SOURCES ${_cpp})
endforeach()
