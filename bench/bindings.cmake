# bindings_perf: the cost of a process-bindings request through the helper's
# real protocol, against the floors, ss and lsof (see bindings_perf.cc).
add_executable(bindings_perf ${CMAKE_CURRENT_SOURCE_DIR}/bindings_perf.cc)
target_link_libraries(bindings_perf PRIVATE tools zr_options)
target_compile_definitions(bindings_perf PRIVATE BD_HELPER="$<TARGET_FILE:du-zave>")
