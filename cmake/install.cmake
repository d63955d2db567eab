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
set_target_properties(KavLoifStatus PROPERTIES EXPORT_NAME Status)

install(TARGETS KavLoif KavLoifProfile KavLoifStatus EXPORT KavLoifTargets
  RUNTIME DESTINATION bin    # KavLoif.dll
  ARCHIVE DESTINATION lib    # libKavLoif.dll.a (the import library), libKavLoifProfile.a
  LIBRARY DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/include/KavLoif.h ${CMAKE_SOURCE_DIR}/include/KavLoifStatus.h
  ${CMAKE_SOURCE_DIR}/include/KavLoifProfile.h DESTINATION include)

# For applications built with MSVC (or any linker that reads Microsoft's
# import libraries): KavLoif.lib, made from the .def file, and the .def file
# itself. llvm-dlltool writes Microsoft's short import members, which a
# 32-bit link with /SAFESEH (Visual Studio's default) accepts; binutils'
# dlltool writes objects that such a link refuses. On 32-bit each name gets
# the cdecl underscore (_VQLGetStatus) and imports the DLL's undecorated name.
find_program(KAV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KAV_DLLTOOL_MACHINE i386)
else()
  set(KAV_DLLTOOL_MACHINE i386:x86-64)
endif()
set(KAV_MSVC_IMPORT_LIB ${CMAKE_BINARY_DIR}/lib/KavLoif.lib)
add_custom_command(OUTPUT ${KAV_MSVC_IMPORT_LIB}
  COMMAND ${KAV_LLVM_DLLTOOL} -d ${CMAKE_SOURCE_DIR}/interface/KavLoif.def -D KavLoif.dll -m ${KAV_DLLTOOL_MACHINE}
          -l ${KAV_MSVC_IMPORT_LIB}
  DEPENDS ${CMAKE_SOURCE_DIR}/interface/KavLoif.def
  COMMENT "Making the import library for MSVC's linker (KavLoif.lib)"
  VERBATIM)
add_custom_target(KavLoifMsvcImportLib ALL DEPENDS ${KAV_MSVC_IMPORT_LIB})
install(FILES ${KAV_MSVC_IMPORT_LIB} ${CMAKE_SOURCE_DIR}/interface/KavLoif.def DESTINATION lib)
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

# `ninja msi` in the 32-bit tree: kavloif.msi and kavloif-debug-symbols.tar.xz
# from this tree and the 64-bit one beside it (both built), as
# scripts/package.sh makes them.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -E env KAV_WIN32_BUILD=${CMAKE_BINARY_DIR} KAV_WIN64_BUILD=${CMAKE_BINARY_DIR}/../win64
            bash ${CMAKE_SOURCE_DIR}/scripts/package.sh --no-build ${CMAKE_BINARY_DIR}/kavloif.msi
    USES_TERMINAL)
endif()
