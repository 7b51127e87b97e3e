# The MQTT envelope parser: every payload that arrives on the device's own topic goes through it.
add_executable(fuzz_kmqtt_envelope
  ${CMAKE_CURRENT_LIST_DIR}/kmqtt_envelope_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/sdk/signal/kmqtt_envelope.cpp
  ${PROJECT_SOURCE_DIR}/sdk/signal/kmqtt_log.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/outside_json.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/sdk_logger.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/log_site_limit.cpp)
target_include_directories(fuzz_kmqtt_envelope PRIVATE ${PROJECT_SOURCE_DIR}/sdk ${PROJECT_SOURCE_DIR}/sdk/include)
target_link_libraries(fuzz_kmqtt_envelope PRIVATE cjson spdlog::spdlog kelo_json_depth kelo_log_text)
kelo_fuzz_reads_outside_text(fuzz_kmqtt_envelope)
