# The demo game (stand-in game folder and ArcaneMP launcher) comes from the test helpers,
# like the demo accounts: only a dev build with tests has it.
if(TOLVANE_DEV_BUILD AND TOLVANE_BUILD_TESTS)
  target_compile_definitions(tolvane-simulator PRIVATE
    "TOLVANE_DEMO_ARCANEMP=\"${CMAKE_BINARY_DIR}/tests/arcanemp_standin\"")
  add_dependencies(tolvane-simulator arcanemp_standin)
endif()
