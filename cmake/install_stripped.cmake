# The shipped binaries as a release installs them: stripped, each with its
# debug information in bin/.debug/NAME.debug, which the binary names in its
# .gnu_debuglink section (a debugger finds it there by itself). A Debug
# build installs the binaries as built. Included after every shipped target
# is defined, so that these steps run after their files are installed.
set(KAV_SHIPPED_BINARIES KavLoif KavStmMon kavstat kavblock kavprofile)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(t ${KAV_SHIPPED_BINARIES})
    install(CODE "
      set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
      set(name \"$<TARGET_FILE_NAME:${t}>\")
      file(MAKE_DIRECTORY \"\${bin}/.debug\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${bin}/\${name}\" \"\${bin}/.debug/\${name}.debug\"
                      COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\${bin}/\${name}\" COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \"--add-gnu-debuglink=\${bin}/.debug/\${name}.debug\" \"\${bin}/\${name}\"
                      COMMAND_ERROR_IS_FATAL ANY)
      message(STATUS \"Stripped: \${bin}/\${name} (debug information in bin/.debug/\${name}.debug)\")")
  endforeach()
endif()
