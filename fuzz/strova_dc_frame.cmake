# The frame header of strova's framed data channels and each sender's duplicate window, fed
# messages as a far end chooses them (any length, any sequence numbers and sender ids).
add_executable(fuzz_strova_dc_frame
  ${CMAKE_CURRENT_LIST_DIR}/strova_dc_frame_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/MediaEngine/src/stream/DcFrame.cpp)
target_include_directories(fuzz_strova_dc_frame PRIVATE ${PROJECT_SOURCE_DIR}/MediaEngine/src)
kelo_fuzz_reads_outside_text(fuzz_strova_dc_frame)
