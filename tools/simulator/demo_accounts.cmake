# Demo accounts (stand-in Discord client, steam.exe and the fake Discord Social SDK) for
# the dev simulator. They come from the test helpers, so only a dev build with tests has
# them; a release build never builds the simulator at all.
if(TOLVANE_DEV_BUILD AND TOLVANE_BUILD_TESTS)
  # Folders of the launcher binaries: the headless shell and the desktop window.
  set(_demo_dirs "${CMAKE_BINARY_DIR}")
  if(TOLVANE_BUILD_GTK AND EXISTS ${CMAKE_SOURCE_DIR}/src/shell/gtk/CMakeLists.txt)
    string(APPEND _demo_dirs "|${CMAKE_BINARY_DIR}/src/shell/gtk")
  endif()
  target_compile_definitions(tolvane-simulator PRIVATE
    TOLVANE_DEMO_ACCOUNTS=1
    "TOLVANE_DEMO_FAKE_DISCORD=\"${CMAKE_BINARY_DIR}/tests/fake_discord\""
    "TOLVANE_DEMO_STEAM=\"${CMAKE_BINARY_DIR}/tests/steam_sleeper\""
    "TOLVANE_DEMO_FAKE_SDK=\"${CMAKE_BINARY_DIR}/tests/fake_sdk/libdiscord_partner_sdk.so\""
    "TOLVANE_DEMO_LAUNCHER_DIRS=\"${_demo_dirs}\"")
  # Defined later, under tests/; dependencies may name targets defined afterwards.
  add_dependencies(tolvane-simulator fake_discord steam_sleeper fake_discord_sdk)
endif()
