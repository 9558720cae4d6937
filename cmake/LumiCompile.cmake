# Compile settings shared by every target of the project.
find_package(Threads REQUIRED)

# Results are bit-exact: a fused multiply-add would change float results.
add_compile_options(-ffp-contract=off)
add_compile_options(-Wall -Wextra)
# 64-bit file offsets and directory cookies also on the 32-bit target: a 32-bit readdir fails
# on large-cookie file systems.
add_compile_definitions(_FILE_OFFSET_BITS=64)

if(LUMI_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -g -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(LUMI_SANITIZE)
  add_compile_options(-fsanitize=${LUMI_SANITIZE} -fno-sanitize-recover=all -g -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${LUMI_SANITIZE})
endif()

# Public C headers of the libraries.
add_library(lumi_headers INTERFACE)
target_include_directories(lumi_headers INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                             $<INSTALL_INTERFACE:include>)

# lumi_add_subsystem(<name> SOURCES ...): an object library whose code goes into liblumisweep.
# Its folder is on the private include path, so the subsystem's private headers are found.
function(lumi_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    return()  # a folder whose sources are still to come
  endif()
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC lumi_headers platbase_headers)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE LUMI_BUILDING_LIBRARY)
  set_property(GLOBAL APPEND PROPERTY LUMI_LIBRARY_OBJECTS $<TARGET_OBJECTS:${name}>)
endfunction()
