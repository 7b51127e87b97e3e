# Third-party dependencies, all from Debian 12 packages (see scripts/install_deps.sh).
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)                     # before Paho: its config names OpenSSL's targets
find_package(eclipse-paho-mqtt-c REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)
find_package(spdlog REQUIRED CONFIG)
find_package(cJSON REQUIRED CONFIG)                # target: cjson
find_package(nlohmann_json REQUIRED CONFIG)
find_package(RapidJSON REQUIRED CONFIG)
find_package(libjpeg-turbo REQUIRED CONFIG)
find_package(websocketpp REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale libswresample)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
find_library(LIBYUV_STATIC_LIBRARY libyuv.a REQUIRED)

if(NOT TARGET dep_rapidjson)
  add_library(dep_rapidjson INTERFACE)
  target_include_directories(dep_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})

  # Headers only: the code comes from strova, which carries libyuv.a whole and exports it.
  add_library(dep_libyuv_headers INTERFACE)
  target_include_directories(dep_libyuv_headers SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
  add_library(dep_libyuv INTERFACE)
  target_link_libraries(dep_libyuv INTERFACE dep_libyuv_headers ${LIBYUV_LIBRARY})

  add_library(dep_asio INTERFACE)
  target_include_directories(dep_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
  target_compile_definitions(dep_asio INTERFACE ASIO_STANDALONE)   # never ASIO_NO_DEPRECATED: websocketpp needs io_service
  target_link_libraries(dep_asio INTERFACE Threads::Threads)

  add_library(dep_websocketpp INTERFACE)
  target_link_libraries(dep_websocketpp INTERFACE websocketpp::websocketpp dep_asio OpenSSL::SSL OpenSSL::Crypto)
endif()
