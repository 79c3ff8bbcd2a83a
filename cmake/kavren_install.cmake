# The installed package: kavrenConfig.cmake with its version file and exported targets for
# find_package(kavren CONFIG), and kavren.pc for pkg-config and plain compile lines. The headers
# and libraries themselves are installed beside their targets in src/CMakeLists.txt.

include(CMakePackageConfigHelpers)

set(kavren_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kavren)

install(EXPORT kavren_targets
  NAMESPACE kavren::
  FILE kavrenTargets.cmake
  DESTINATION ${kavren_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kavrenConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kavrenConfig.cmake
  INSTALL_DESTINATION ${kavren_package_dir})
# One major version keeps the kernel's bits; a new major version may change them.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kavrenConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/kavrenConfig.cmake
  ${PROJECT_BINARY_DIR}/kavrenConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/kavren_libbacktrace.cmake
  DESTINATION ${kavren_package_dir})

# pkg-config's paths are relative to the prefix the file is found under (pcfiledir), so the
# installed tree may be moved as a whole.
file(RELATIVE_PATH kavren_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" kavren_pc_to_prefix "${kavren_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavren.pc.in ${PROJECT_BINARY_DIR}/kavren.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kavren.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
