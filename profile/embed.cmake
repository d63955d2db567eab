# Writes the stock profiles into a C++ source as raw string literals, so that
# every build (native and cross) carries them without running a tool of its own.
#   cmake -DOUT=file.inc -DPROFILES="a.prof;b.prof" -P embed.cmake
set(text "// Generated from profile/stock/*.prof at build time; do not edit.\n")
foreach(f IN LISTS PROFILES)
  get_filename_component(name "${f}" NAME_WE)
  file(READ "${f}" body)
  string(FIND "${body}" ")KAVPROF\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} holds the text )KAVPROF\" and cannot be embedded")
  endif()
  string(APPEND text "{\"${name}\", R\"KAVPROF(${body})KAVPROF\"},\n")
endforeach()
# Rewrite only on change, so that an unchanged profile rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
