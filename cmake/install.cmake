# What an application that uses the DLL gets: install rules for the DLL, its
# import library and header, the profile library with its header and the
# stock profiles, a CMake package (find_package(KavLoif)) and pkg-config files,
# the license, the changes and the toolchain files. The programs install
# from their own folders; cmake/install_stripped.cmake strips them.
# Included by the Windows builds.
include(CMakePackageConfigHelpers)

# A program that links the DLL sees its header, and the stock profiles as C
# headers; in the tree from the sources, once installed from include/.
target_include_directories(KavLoif INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/profile/stock>
  $<INSTALL_INTERFACE:include>
  $<INSTALL_INTERFACE:include/kavloif-stock>)
set_target_properties(KavLoif PROPERTIES EXPORT_NAME KavLoif)
set_target_properties(KavLoifProfile PROPERTIES EXPORT_NAME Profile)

install(TARGETS KavLoif KavLoifProfile EXPORT KavLoifTargets
  RUNTIME DESTINATION bin    # KavLoif.dll
  ARCHIVE DESTINATION lib    # libKavLoif.dll.a (the import library), libKavLoifProfile.a
  LIBRARY DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/include/KavLoif.h ${CMAKE_SOURCE_DIR}/include/KavLoifProfile.h
  DESTINATION include)
file(GLOB KAV_STOCK_HEADERS ${CMAKE_SOURCE_DIR}/profile/stock/*.h)
file(GLOB KAV_STOCK_TEXTS ${CMAKE_SOURCE_DIR}/profile/stock/*.prof)
install(FILES ${KAV_STOCK_HEADERS} DESTINATION include/kavloif-stock)
install(FILES ${KAV_STOCK_TEXTS} DESTINATION share/KavLoif/profiles)

install(EXPORT KavLoifTargets NAMESPACE KavLoif:: DESTINATION lib/cmake/KavLoif)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KavLoifConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/KavLoifConfig.cmake
  INSTALL_DESTINATION lib/cmake/KavLoif)
# The version file also refuses a package of the other word size.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/KavLoifConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/KavLoifConfig.cmake ${CMAKE_BINARY_DIR}/package/KavLoifConfigVersion.cmake
  DESTINATION lib/cmake/KavLoif)

foreach(pc kavloif kavloif-profile)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION lib/pkgconfig)
endforeach()

# The license and the changes; the cross toolchain files that the examples'
# build (and an application's) can use from the install.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION share/doc/KavLoif)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/toolchain-i686.cmake ${CMAKE_SOURCE_DIR}/cmake/toolchain-x86_64.cmake
        DESTINATION share/KavLoif/cmake)
