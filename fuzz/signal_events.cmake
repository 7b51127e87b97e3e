# The room signalling client's roster and server event handlers read what the room server sends. Built from
# the client's sources and our socket.io client; the engine log is replaced by a silent one.
set(SIGNAL_SRC ${PROJECT_SOURCE_DIR}/MediaEngine/src/signalling)
file(GLOB SIGNAL_EVENTS_SIO_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/sio/src/*.cpp)
add_executable(fuzz_signal_events ${CMAKE_CURRENT_SOURCE_DIR}/signal_events_fuzz.cpp
  ${SIGNAL_SRC}/SignallingClient.cpp ${SIGNAL_SRC}/SignallingClientConfig.cpp ${SIGNAL_SRC}/SignallingClientSession.cpp
  ${SIGNAL_SRC}/SignallingClientRoster.cpp ${SIGNAL_SRC}/SignallingClientMedia.cpp
  ${SIGNAL_SRC}/SignallingClientTracks.cpp ${SIGNAL_SRC}/SignallingClientPeer.cpp ${SIGNAL_SRC}/SignalMessage.cpp
  ${SIGNAL_SRC}/SignallingUrl.cpp ${SIGNAL_SRC}/ScheduleReply.cpp ${SIGNAL_SRC}/SignalHttpClient.cpp
  ${SIGNAL_SRC}/SignalTlsSettings.cpp ${PROJECT_SOURCE_DIR}/MediaEngine/src/engine/EngineEvent.cpp
  ${PROJECT_SOURCE_DIR}/MediaEngine/src/engine/EngineEventTable.cpp ${SIGNAL_EVENTS_SIO_SOURCES})
target_include_directories(fuzz_signal_events PRIVATE ${PROJECT_SOURCE_DIR}/MediaEngine/src
  ${PROJECT_SOURCE_DIR}/MediaEngine/include ${PROJECT_SOURCE_DIR}/platform/sio/include
  ${PROJECT_SOURCE_DIR}/platform/sio/src ${PROJECT_SOURCE_DIR}/platform/log_text/include)
target_link_libraries(fuzz_signal_events PRIVATE nlohmann_json::nlohmann_json PkgConfig::HTTPLIB dep_websocketpp
  kelo_json_depth)
kelo_fuzz_reads_outside_text(fuzz_signal_events)
