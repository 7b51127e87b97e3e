# The log-line escaping of outside text, checked against glibc's own UTF-8 decoder.
add_executable(fuzz_log_text ${CMAKE_CURRENT_LIST_DIR}/log_text_fuzz.cpp)
target_include_directories(fuzz_log_text PRIVATE ${PROJECT_SOURCE_DIR}/platform/log_text/include)
kelo_fuzz_reads_outside_text(fuzz_log_text)
