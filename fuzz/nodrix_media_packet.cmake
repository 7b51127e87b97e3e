# The media frame parser of nodrix (header, kind, codec and access-unit checks), fed arbitrary
# payloads and frame streams.
add_executable(fuzz_nodrix_media_packet
  ${CMAKE_CURRENT_SOURCE_DIR}/nodrix_media_packet_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/platform/nodrix/src/media_packet.cpp
  ${PROJECT_SOURCE_DIR}/platform/nodrix/src/wire.cpp)
target_include_directories(fuzz_nodrix_media_packet PRIVATE
  ${PROJECT_SOURCE_DIR}/platform/nodrix/src ${PROJECT_SOURCE_DIR}/platform/nodrix/include)
