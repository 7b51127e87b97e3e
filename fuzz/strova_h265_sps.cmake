# The H.265 SPS size parser of the video send track, reading the parameter set in place.
add_executable(fuzz_strova_h265_sps
  ${CMAKE_CURRENT_LIST_DIR}/strova_h265_sps_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/MediaEngine/src/codec/EpbBitReader.cpp
  ${PROJECT_SOURCE_DIR}/MediaEngine/src/codec/H265SpsParser.cpp)
target_include_directories(fuzz_strova_h265_sps PRIVATE ${PROJECT_SOURCE_DIR}/MediaEngine/src)
