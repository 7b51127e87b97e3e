# The H.265 SPS size parser reads sequence parameter sets taken from received streams.
add_executable(fuzz_hevc_sps
  ${CMAKE_CURRENT_SOURCE_DIR}/hevc_sps_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/hevc_sps_parser.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/bit_buffer.cpp)
target_include_directories(fuzz_hevc_sps PRIVATE ${PROJECT_SOURCE_DIR}/sdk)
