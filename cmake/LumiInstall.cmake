# Install rules as a native library ships: the shared libraries (with the platform stand-ins
# they link against), the public headers and a CMake package, so a consumer writes
#   find_package(lumisweep REQUIRED)
#   target_link_libraries(app PRIVATE lumisweep::lumisweep)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(lumi_install_targets lumisweep lumi_headers platbase_headers platbase android_log android_sensor)
foreach(extra streamlap)
  if(TARGET ${extra})
    list(APPEND lumi_install_targets ${extra})
  endif()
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

file(GLOB lumi_public_headers ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${lumi_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The platform headers the public headers include (memory manager, log, sensors); the test
# controls of the stand-ins stay out.
file(GLOB lumi_platform_headers ${PROJECT_SOURCE_DIR}/platform/include/*.h)
list(FILTER lumi_platform_headers EXCLUDE REGEX "_testing\\.h$")
install(FILES ${lumi_platform_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(lumi_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/lumisweep)
install(EXPORT lumisweepTargets NAMESPACE lumisweep:: DESTINATION ${lumi_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lumisweepConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/lumisweepConfig.cmake INSTALL_DESTINATION ${lumi_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/lumisweepConfigVersion.cmake
  VERSION 1.0.0 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lumisweepConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/lumisweepConfigVersion.cmake
  DESTINATION ${lumi_cmake_dir})

# A consumer configured and built against a fresh install of this build tree (plain host builds
# only: a cross build's install is of no use to the host's compiler, and a sanitizer build's
# libraries need the sanitizer runtime in the consumer too).
if(LUMI_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT LUMI_SANITIZE)
  add_test(NAME install_consumer
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DCONSUMER_DIR=${PROJECT_SOURCE_DIR}/tests/install/consumer
      -DWORK_DIR=${CMAKE_BINARY_DIR}/install_consumer
      -DGENERATOR=${CMAKE_GENERATOR}
      -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
      -P ${PROJECT_SOURCE_DIR}/tests/install/run_consumer.cmake)
  set_tests_properties(install_consumer PROPERTIES LABELS install TIMEOUT 300)
endif()
