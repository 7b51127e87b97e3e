# The parsers of what gateways and the service send the manager (peer messages, gateway data, RTC
# configuration replies) and of the application's record configuration.
add_executable(fuzz_manager_messages
  ${CMAKE_CURRENT_LIST_DIR}/manager_messages_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/sdk/manager/core/peer_message_parser.cpp
  ${PROJECT_SOURCE_DIR}/sdk/manager/record/kelo_manager_record_config.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/base64.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/outside_json.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/sdk_logger.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/log_site_limit.cpp)
target_include_directories(fuzz_manager_messages PRIVATE ${PROJECT_SOURCE_DIR}/sdk ${PROJECT_SOURCE_DIR}/sdk/include
  ${PROJECT_SOURCE_DIR}/MediaEngine/include)
target_link_libraries(fuzz_manager_messages PRIVATE cjson spdlog::spdlog kelo_json_depth kelo_log_text)
kelo_fuzz_reads_outside_text(fuzz_manager_messages)
