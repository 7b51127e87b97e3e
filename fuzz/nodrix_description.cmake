# What nodrix reads of the far end's text before GStreamer sees it (session descriptions and
# candidates), and the masking of ICE passwords for log lines, fed arbitrary text.
add_executable(fuzz_nodrix_description
  ${CMAKE_CURRENT_SOURCE_DIR}/nodrix_description_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/platform/nodrix/src/webrtc/sdp_text.cpp
  ${PROJECT_SOURCE_DIR}/platform/nodrix/src/webrtc/dtls_fingerprint.cpp)
target_include_directories(fuzz_nodrix_description PRIVATE
  ${PROJECT_SOURCE_DIR}/platform/nodrix/src ${PROJECT_SOURCE_DIR}/platform/nodrix/include)
target_link_libraries(fuzz_nodrix_description PRIVATE OpenSSL::Crypto)
kelo_fuzz_reads_outside_text(fuzz_nodrix_description)
