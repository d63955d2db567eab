# What the shipped programs and their tests (never the DLL) build with: Debian's header-only
# CLI11 and nlohmann-json, the project's version, and a version resource of
# their own. The cross compilers must not see the host's /usr/include, so
# the two libraries are reached through a folder that holds nothing but links
# to their header folders.
set(KAV_TOOL_INCLUDE ${CMAKE_BINARY_DIR}/tool-include)
file(MAKE_DIRECTORY ${KAV_TOOL_INCLUDE})
foreach(dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: scripts/setup.sh installs libcli11-dev and nlohmann-json3-dev")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${KAV_TOOL_INCLUDE}/${dir} SYMBOLIC)
endforeach()
add_library(kav_tool_support INTERFACE)
target_include_directories(kav_tool_support SYSTEM INTERFACE ${KAV_TOOL_INCLUDE})
target_include_directories(kav_tool_support INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include
                                                       ${CMAKE_BINARY_DIR}/generated)

# kav_exe_version(TARGET "description"): the exe's version resource (what
# Explorer's properties and installers show), numbered from the project.
function(kav_exe_version target description)
  if(NOT WIN32)
    return()
  endif()
  set(KAV_EXE_NAME ${target})
  set(KAV_EXE_DESCRIPTION "${description}")
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}_version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/exe_version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()
