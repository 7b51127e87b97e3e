# The access-unit checks of nodrix (Annex-B structure, key pictures of H.264 and H.265) that
# decide what is handed to the payloader and what a received frame is, fed arbitrary bytes.
add_executable(fuzz_nodrix_access_unit
  ${CMAKE_CURRENT_SOURCE_DIR}/nodrix_access_unit_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/platform/nodrix/src/media_packet.cpp)
target_include_directories(fuzz_nodrix_access_unit PRIVATE
  ${PROJECT_SOURCE_DIR}/platform/nodrix/src ${PROJECT_SOURCE_DIR}/platform/nodrix/include)
kelo_fuzz_reads_outside_text(fuzz_nodrix_access_unit)
