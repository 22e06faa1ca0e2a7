# The Windows configuration: what builds for Windows so far, and its tests, which run under Wine
# (scripts/test-windows sets up the Wine prefix and the X display).

# The executable carries its C++ and threads runtime, so it runs without mingw's DLLs beside it.
add_link_options(-static)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# nlohmann-json is header-only: Debian's headers serve the cross build too, from a folder that
# holds only them (the rest of /usr/include is for Linux).
find_path(KR_NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
  REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/third_party)
file(CREATE_LINK ${KR_NLOHMANN_JSON_DIR}/nlohmann ${CMAKE_BINARY_DIR}/third_party/nlohmann
  SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/third_party)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# libx264, which Debian has only for Linux: scripts/x264-mingw builds it from Debian's source
# package and names its folder.
set(KR_X264_MINGW_DIR "" CACHE PATH
  "libx264 built for mingw-w64 (the output of scripts/x264-mingw)")
if(NOT EXISTS ${KR_X264_MINGW_DIR}/lib/libx264.a OR NOT EXISTS ${KR_X264_MINGW_DIR}/include/x264.h)
  message(FATAL_ERROR "no libx264 for mingw-w64 in \"${KR_X264_MINGW_DIR}\": configure with "
    "-DKR_X264_MINGW_DIR=$(scripts/x264-mingw)")
endif()
add_library(x264 STATIC IMPORTED)
set_target_properties(x264 PROPERTIES IMPORTED_LOCATION ${KR_X264_MINGW_DIR}/lib/libx264.a)
target_include_directories(x264 SYSTEM INTERFACE ${KR_X264_MINGW_DIR}/include)

# GoogleTest from Debian's sources (googletest), built for Windows along with the tests.
set(INSTALL_GTEST OFF)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

enable_testing()
include_directories(${PROJECT_SOURCE_DIR})

add_subdirectory(internal/base)
add_subdirectory(internal/agentproto)
add_subdirectory(internal/desktop)
add_subdirectory(internal/agent)
add_subdirectory(cmd/host)
