# The capture time nodrix reads from a received RTP packet's header extension (RFC 6051 NTP-64,
# one- and two-byte forms), fed arbitrary packets as they leave SRTP.
add_executable(fuzz_nodrix_rtp_capture_time
  ${CMAKE_CURRENT_SOURCE_DIR}/nodrix_rtp_capture_time_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/platform/nodrix/src/webrtc/rtp_capture_time.cpp)
target_include_directories(fuzz_nodrix_rtp_capture_time PRIVATE ${PROJECT_SOURCE_DIR}/platform/nodrix/src)
target_link_libraries(fuzz_nodrix_rtp_capture_time PRIVATE PkgConfig::GST)
kelo_fuzz_reads_outside_text(fuzz_nodrix_rtp_capture_time)
