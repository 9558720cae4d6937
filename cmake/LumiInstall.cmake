# Install rules as a native library ships: the shared libraries (with the platform stand-ins
# they link against), the public headers under include/lumisweep/, a CMake package and
# pkg-config files, and the two command-line programs. A consumer writes
#   find_package(lumisweep REQUIRED)
#   target_link_libraries(app PRIVATE lumisweep::lumisweep)
# or takes `pkg-config --cflags --libs lumisweep`, and includes <lumisweep/lumi_sweep.h>.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(lumi_install_targets lumisweep lumi_headers platbase_headers platbase android_log android_sensor)
foreach(extra streamlap)
  if(TARGET ${extra})
    list(APPEND lumi_install_targets ${extra})
  endif()
endforeach()

# Sonames carry the major version of each library's version record (NLS_GetVersionInfo,
# NPSL_GetVersionInfo); the stand-ins are at their first.
# install_consumer checks the files against the records.
set(lumi_lumisweep_version 1.1.12011)
set(lumi_streamlap_version 3.5.12021)
function(lumi_set_version target version)
  string(REGEX MATCH "^[0-9]+" major "${version}")
  set_target_properties(${target} PROPERTIES VERSION ${version} SOVERSION ${major})
endfunction()
lumi_set_version(lumisweep ${lumi_lumisweep_version})
if(TARGET streamlap)
  lumi_set_version(streamlap ${lumi_streamlap_version})
endif()
foreach(t platbase android_log android_sensor)
  lumi_set_version(${t} 1.0.0)
endforeach()

# The installed libraries find the stand-ins beside them.
foreach(t ${lumi_install_targets})
  get_target_property(kind ${t} TYPE)
  if(kind STREQUAL "SHARED_LIBRARY")
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()

install(TARGETS ${lumi_install_targets} EXPORT lumisweepTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The headers include one another by plain name, which resolves inside the one folder.
set(lumi_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/lumisweep)
file(GLOB lumi_public_headers ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${lumi_public_headers} DESTINATION ${lumi_include_dir})
# The platform headers the public headers include (memory manager, log, sensors); the test
# controls of the stand-ins stay out, and so does the system-property stand-in, which only the
# programs link and which is not installed.
file(GLOB lumi_platform_headers ${PROJECT_SOURCE_DIR}/platform/include/*.h)
list(FILTER lumi_platform_headers EXCLUDE REGEX "(_testing|plat_sys)\\.h$")
install(FILES ${lumi_platform_headers} DESTINATION ${lumi_include_dir})

# The programs, finding the libraries through a path relative to their own folder.
file(RELATIVE_PATH lumi_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(lumi_install_programs)
foreach(program lumisweep_cli burst_run)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${lumi_bin_to_lib}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND lumi_install_programs ${program})
  endif()
endforeach()

set(lumi_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/lumisweep)
install(EXPORT lumisweepTargets NAMESPACE lumisweep:: DESTINATION ${lumi_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lumisweepConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/lumisweepConfig.cmake INSTALL_DESTINATION ${lumi_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/lumisweepConfigVersion.cmake
  VERSION ${lumi_lumisweep_version} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lumisweepConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/lumisweepConfigVersion.cmake
  DESTINATION ${lumi_cmake_dir})

# pkg-config files beside the CMake package, relocatable like it: the prefix is found from the
# file's own folder, so an install moved elsewhere (or made with --prefix) still resolves.
set(lumi_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${lumi_pc_dir}")
  set(lumi_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH lumi_pc_up /pc/${lumi_pc_dir} /pc)
  string(REGEX REPLACE "/$" "" lumi_pc_up "${lumi_pc_up}")
  set(lumi_pc_prefix "\${pcfiledir}/${lumi_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(lumi_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(lumi_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
function(lumi_install_pc name description version library)
  set(pc_name ${name})
  set(pc_description ${description})
  set(pc_version ${version})
  set(pc_library ${library})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lumisweep.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${lumi_pc_dir})
endfunction()
lumi_install_pc(lumisweep "Sweep panorama, stitching, imaging and face calls" ${lumi_lumisweep_version} lumisweep)
if(TARGET streamlap)
  lumi_install_pc(streamlap "Burst panorama engine" ${lumi_streamlap_version} streamlap)
endif()

# A consumer configured and built against a fresh install of this build tree (plain host builds
# only: a cross build's install is of no use to the host's compiler, and a sanitizer build's
# libraries need the sanitizer runtime in the consumer too).
if(LUMI_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT LUMI_SANITIZE)
  find_program(LUMI_PKG_CONFIG NAMES pkg-config pkgconf)
  if(NOT LUMI_PKG_CONFIG)
    message(WARNING "pkg-config not found: install_consumer does not check the pkg-config files")
    set(LUMI_PKG_CONFIG "")
  endif()
  set(lumi_program_files)
  foreach(program ${lumi_install_programs})
    list(APPEND lumi_program_files $<TARGET_FILE_NAME:${program}>)
  endforeach()
  string(REPLACE ";" "," lumi_program_files "${lumi_program_files}")
  add_test(NAME install_consumer
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DCONSUMER_DIR=${PROJECT_SOURCE_DIR}/tests/install/consumer
      -DWORK_DIR=${CMAKE_BINARY_DIR}/install_consumer
      -DGENERATOR=${CMAKE_GENERATOR}
      -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DBINDIR=${CMAKE_INSTALL_BINDIR}
      -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
      -DPROGRAMS=${lumi_program_files}
      -DREADELF=${CMAKE_READELF}
      -DC_COMPILER=${CMAKE_C_COMPILER}
      -DPKG_CONFIG=${LUMI_PKG_CONFIG}
      -P ${PROJECT_SOURCE_DIR}/tests/install/run_consumer.cmake)
  set_tests_properties(install_consumer PROPERTIES LABELS install TIMEOUT 300)
endif()
