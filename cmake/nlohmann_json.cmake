# nlohmann-json, Debian's nlohmann-json3-dev (header-only), as the target
# kav_nlohmann_json. The cross compilers must not search /usr/include (its C
# library headers are not theirs), so every build gets a folder of its own
# that holds the library's headers only.
if(NOT TARGET kav_nlohmann_json)
  find_path(KAV_NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(KAV_NLOHMANN_JSON_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
  file(MAKE_DIRECTORY ${KAV_NLOHMANN_JSON_INCLUDE})
  file(CREATE_LINK ${KAV_NLOHMANN_JSON_DIR}/nlohmann ${KAV_NLOHMANN_JSON_INCLUDE}/nlohmann SYMBOLIC)
  add_library(kav_nlohmann_json INTERFACE)
  target_include_directories(kav_nlohmann_json SYSTEM INTERFACE ${KAV_NLOHMANN_JSON_INCLUDE})
endif()
