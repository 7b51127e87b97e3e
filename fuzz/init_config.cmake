# The configuration parser and check read the application's configuration file.
add_executable(fuzz_init_config
  ${CMAKE_CURRENT_SOURCE_DIR}/init_config_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/sdk/api/init_config_parser.cpp
  ${PROJECT_SOURCE_DIR}/sdk/api/topic_id.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/sdk_logger.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/log_site_limit.cpp)
target_include_directories(fuzz_init_config PRIVATE ${PROJECT_SOURCE_DIR}/sdk ${PROJECT_SOURCE_DIR}/sdk/include)
target_link_libraries(fuzz_init_config PRIVATE cjson spdlog::spdlog kelo_log_text)
