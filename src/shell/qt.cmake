# The Qt desktop shell: start-up, window "main" with its web view, the app
# scheme, the bridge, plugin commands, tray, single instance and exit step.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel Network DBus)

# The page script is compiled in as text; it is never read from disk at run time.
set(bridge_js ${CMAKE_CURRENT_SOURCE_DIR}/bridge.js)
set(bridge_script_h ${CMAKE_CURRENT_BINARY_DIR}/generated/shell/bridge_script.h)
add_custom_command(
  OUTPUT ${bridge_script_h}
  COMMAND ${CMAKE_COMMAND} -DIN=${bridge_js} -DOUT=${bridge_script_h} -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_script.cmake
  DEPENDS ${bridge_js} ${CMAKE_CURRENT_SOURCE_DIR}/embed_script.cmake
  COMMENT "Embedding the bridge page script"
  VERBATIM)

add_library(brindle_shell STATIC
  app_scheme.cpp bridge.cpp gui_queue.cpp instance_server.cpp main_window.cpp native_ui.cpp plugin_commands.cpp
  qt_host.cpp qt_translations.cpp quit_signals.cpp restart.cpp run.cpp single_instance.cpp spawn.cpp tray.cpp
  updater_commands.cpp
  ${bridge_script_h})
set_target_properties(brindle_shell PROPERTIES AUTOMOC ON)
# The event sink has a method named emit.
target_compile_definitions(brindle_shell PUBLIC QT_NO_KEYWORDS)
target_include_directories(brindle_shell PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(brindle_shell PUBLIC
  brindle_lib brindle_telemetry brindle_toolbox brindle_shell_config brindle_updater brindle_update_support
  Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel Qt6::Network Qt6::DBus)
