# OpenCV for the host-only comparison tools (never linked into the libraries).
include_guard(GLOBAL)

# lumi_find_opencv(<prefix> <header> <part>...): ${prefix}_INCLUDE, the folder that holds
# <header>; ${prefix}_LIBS, opencv_<part> for each part; ${prefix}_FOUND, false in a cross build
# or where any of them is missing.
function(lumi_find_opencv prefix header)
  find_path(${prefix}_INCLUDE ${header} PATH_SUFFIXES opencv4)
  set(libs)
  foreach(part ${ARGN})
    find_library(${prefix}_${part} opencv_${part})
    list(APPEND libs ${${prefix}_${part}})
  endforeach()
  set(found TRUE)
  if(CMAKE_CROSSCOMPILING OR NOT ${prefix}_INCLUDE OR libs MATCHES "NOTFOUND")
    set(found FALSE)
  endif()
  set(${prefix}_LIBS ${libs} PARENT_SCOPE)
  set(${prefix}_FOUND ${found} PARENT_SCOPE)
endfunction()
