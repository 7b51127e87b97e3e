# The Annex B splitter and emulation-prevention removal of the video send track read the
# application's encoded access units.
add_executable(fuzz_strova_nalu
  ${CMAKE_CURRENT_LIST_DIR}/strova_nalu_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/MediaEngine/src/codec/NaluIndex.cpp)
target_include_directories(fuzz_strova_nalu PRIVATE ${PROJECT_SOURCE_DIR}/MediaEngine/src)
