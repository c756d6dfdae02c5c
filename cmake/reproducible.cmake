# A release is rebuilt bit for bit from its commit (scripts/check-reproducible.sh): the
# objects name source files relative to the clone, wherever it lies, and the Windows linker
# writes no link time into the programs. __DATE__ and __TIME__ follow SOURCE_DATE_EPOCH,
# which scripts/make-release.sh sets to the commit's time.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>")
cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_BINARY_DIR}" NORMALIZE _tolvane_build_inside)
if(NOT _tolvane_build_inside)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/>")
endif()
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
