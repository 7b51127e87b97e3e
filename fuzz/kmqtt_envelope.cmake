# The MQTT envelope parser: every payload that arrives on the device's own topic goes through it.
add_executable(fuzz_kmqtt_envelope
  ${CMAKE_CURRENT_LIST_DIR}/kmqtt_envelope_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/sdk/signal/kmqtt_envelope.cpp
  ${PROJECT_SOURCE_DIR}/sdk/signal/kmqtt_log.cpp)
target_include_directories(fuzz_kmqtt_envelope PRIVATE ${PROJECT_SOURCE_DIR}/sdk)
target_link_libraries(fuzz_kmqtt_envelope PRIVATE cjson)
