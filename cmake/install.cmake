# What an application that uses the DLL gets: install rules for the DLL, its
# import library and header, the profile library with its header and the
# stock profiles, a CMake package (find_package(KavLoif)) and pkg-config files.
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

# `ninja msi` in the 32-bit tree: kavloif.msi from this tree and the 64-bit
# one beside it (both built), as scripts/package.sh makes it.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -E env KAV_WIN32_BUILD=${CMAKE_BINARY_DIR} KAV_WIN64_BUILD=${CMAKE_BINARY_DIR}/../win64
            bash ${CMAKE_SOURCE_DIR}/scripts/package.sh --no-build ${CMAKE_BINARY_DIR}/kavloif.msi
    USES_TERMINAL)
endif()
