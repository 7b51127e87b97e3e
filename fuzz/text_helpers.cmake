# Text helpers that read outside input: configuration JSON (MaskPassword), split texts and
# project ids. Built from the helper's own source, without the rest of the library.
add_executable(fuzz_text_helpers
  ${CMAKE_CURRENT_SOURCE_DIR}/text_helpers_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/text_helpers.cpp)
target_include_directories(fuzz_text_helpers PRIVATE ${PROJECT_SOURCE_DIR}/sdk)
target_link_libraries(fuzz_text_helpers PRIVATE cjson kelo_log_text)
