# The H.264 SPS size parser of the video send track reads parameter sets of the application's
# access units.
add_executable(fuzz_strova_h264_sps
  ${CMAKE_CURRENT_LIST_DIR}/strova_h264_sps_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/MediaEngine/src/codec/BitReader.cpp
  ${PROJECT_SOURCE_DIR}/MediaEngine/src/codec/H264SpsParser.cpp)
target_include_directories(fuzz_strova_h264_sps PRIVATE ${PROJECT_SOURCE_DIR}/MediaEngine/src)
