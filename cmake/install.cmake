# Installation: the three shared libraries, the public headers, a CMake package
# (find_package(kelo_remote) gives kelo::remote and kelo::strova) and pkg-config files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KELO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelo_remote)

# Installed libraries find each other beside themselves, whatever the prefix.
set_target_properties(kelo_remote strova nodrix PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")

# nodrix is strova's private dependency: installed for the loader, exported for no one's headers.
install(TARGETS nodrix LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(TARGETS kelo_remote strova EXPORT kelo_remote_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES sdk/include/kelo_remote.h sdk/include/kelo_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelo_remote COMPONENT dev)
install(DIRECTORY MediaEngine/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/strova COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

install(EXPORT kelo_remote_targets NAMESPACE kelo:: DESTINATION ${KELO_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(cmake/package/kelo_remoteConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/kelo_remoteConfig.cmake INSTALL_DESTINATION ${KELO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/kelo_remoteConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/kelo_remoteConfig.cmake
              ${PROJECT_BINARY_DIR}/package/kelo_remoteConfigVersion.cmake
  DESTINATION ${KELO_INSTALL_CMAKEDIR} COMPONENT dev)

# The pkg-config files name their prefix relative to themselves, so the installed tree can move.
file(RELATIVE_PATH KELO_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" KELO_PC_TO_PREFIX "${KELO_PC_TO_PREFIX}")
foreach(pc kelo_remote strova)
  configure_file(cmake/package/${pc}.pc.in ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endforeach()
