# Versions are held to the launcher's own rule (is_semver in src/update/semver.h): a version
# the program could not parse as its own would make every update check fail.
#
#   tolvane_check_version(VERSION)
# stops the configure when VERSION breaks the rule. A version once found good is not
# compiled again.
function(tolvane_check_version version)
  if(DEFINED CACHE{TOLVANE_VERSION_CHECKED} AND TOLVANE_VERSION_CHECKED STREQUAL version)
    return()
  endif()
  set(TOLVANE_VERSION_TO_CHECK "${version}")
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/tolvane_version_rule)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version_rule.cpp.in ${dir}/version_rule.cpp @ONLY)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  try_compile(ok ${dir}/build SOURCES ${dir}/version_rule.cpp
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src"
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE out)
  if(NOT ok)
    string(FIND "${out}" "not a version the launcher accepts" refused)
    if(refused EQUAL -1)
      message(FATAL_ERROR "Cannot check the version ${version} against the launcher's rule:\n${out}")
    endif()
    message(FATAL_ERROR "Version '${version}' is not one the launcher accepts (a semantic version: "
                        "MAJOR.MINOR.PATCH, numbers without leading zeros)")
  endif()
  set(TOLVANE_VERSION_CHECKED "${version}" CACHE INTERNAL "The last version found good")
endfunction()
