# The player's whole road on the Windows build, under Wine, against the Linux simulator
# (road_test.py): road_host.exe lays out a player's machine in the prefix with the
# stand-ins built beside it (helpers/discord_standin.cpp, helpers/game_standin.cpp and the
# Discord SDK stand-in under the vendor's file name) and runs the headless launcher there.

# The Linux fake SDK built as the vendor's DLL; road_host puts it beside the launcher.
add_library(road_discord_sdk SHARED ${PROJECT_SOURCE_DIR}/tests/fake_sdk/fake_discord_sdk.cpp)
target_include_directories(road_discord_sdk PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(road_discord_sdk PRIVATE ${TOLVANE_WARNINGS})
target_link_options(road_discord_sdk PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(road_discord_sdk PROPERTIES OUTPUT_NAME discord_partner_sdk PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/road_sdk)
target_link_libraries(game_standin PRIVATE ws2_32)
add_dependencies(road_host road_discord_sdk discord_standin game_standin)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(case road faults crash)
  add_test(NAME windows_road_${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/road_test.py
            --wine-run ${TOLVANE_WINE_RUN} --host $<TARGET_FILE:road_host>
            --program $<TARGET_FILE:tolvane-headless> ${case})
  set_tests_properties(windows_road_${case} PROPERTIES TIMEOUT 900 RESOURCE_LOCK wine)
endforeach()

# The same road through the desktop window, the stand-in web view (webview_standin/, its
# "relay" script) playing the page.
if(TARGET tolvane-launcher)
  add_test(NAME windows_road_launcher
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/road_test.py
            --wine-run ${TOLVANE_WINE_RUN} --host $<TARGET_FILE:road_host>
            --program $<TARGET_FILE:tolvane-headless> --launcher $<TARGET_FILE:tolvane-launcher>
            --standin $<TARGET_FILE:webview_standin> --artefacts ${CMAKE_CURRENT_BINARY_DIR}/artefacts launcher)
  set_tests_properties(windows_road_launcher PROPERTIES TIMEOUT 900 RESOURCE_LOCK wine)
endif()
