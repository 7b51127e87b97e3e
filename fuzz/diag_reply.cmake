# The diagnosis reply check reads what a gateway sends back, and the report builder prints it.
add_executable(fuzz_diag_reply
  ${CMAKE_CURRENT_SOURCE_DIR}/diag_reply_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/sdk/manager/core/diagnosis_report.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/outside_json.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/sdk_logger.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/log_site_limit.cpp)
target_include_directories(fuzz_diag_reply PRIVATE ${PROJECT_SOURCE_DIR}/sdk ${PROJECT_SOURCE_DIR}/sdk/include)
target_link_libraries(fuzz_diag_reply PRIVATE cjson spdlog::spdlog kelo_json_depth kelo_log_text)
kelo_fuzz_reads_outside_text(fuzz_diag_reply)
