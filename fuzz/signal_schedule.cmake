# The signalling address parser and the scheduling reply reader read addresses and replies from the network.
add_executable(fuzz_signal_schedule
  ${CMAKE_CURRENT_SOURCE_DIR}/signal_schedule_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/MediaEngine/src/signalling/SignallingUrl.cpp
  ${PROJECT_SOURCE_DIR}/MediaEngine/src/signalling/ScheduleReply.cpp)
target_include_directories(fuzz_signal_schedule PRIVATE ${PROJECT_SOURCE_DIR}/MediaEngine/src)
target_link_libraries(fuzz_signal_schedule PRIVATE nlohmann_json::nlohmann_json kelo_json_depth)
kelo_fuzz_reads_outside_text(fuzz_signal_schedule)
