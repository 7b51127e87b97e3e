# fuzz_sio_packet: the socket.io client's decoders of what a server sends (Engine.IO open packet,
# socket.io packets, JSON). Built from the library's sources that carry no websocketpp.
set(SIO_SRC ${PROJECT_SOURCE_DIR}/platform/sio/src)
add_executable(fuzz_sio_packet ${CMAKE_CURRENT_SOURCE_DIR}/sio_packet_fuzz.cpp
  ${SIO_SRC}/packet.cpp ${SIO_SRC}/json.cpp ${SIO_SRC}/message.cpp ${SIO_SRC}/log.cpp ${SIO_SRC}/url.cpp)
target_include_directories(fuzz_sio_packet PRIVATE ${SIO_SRC} ${PROJECT_SOURCE_DIR}/platform/sio/include
                                                   ${PROJECT_SOURCE_DIR}/platform/log_text/include)
target_link_libraries(fuzz_sio_packet PRIVATE kelo_json_depth)
kelo_fuzz_reads_outside_text(fuzz_sio_packet)
