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

# libx264 and libsodium, which Debian has only for Linux: scripts/mingw-lib builds them from
# Debian's source packages and names their folders.
function(kr_mingw_lib target var name header library)
  set(${var} "" CACHE PATH "${name} built for mingw-w64 (the output of scripts/mingw-lib ${name})")
  set(dir ${${var}})
  if(NOT EXISTS ${dir}/lib/${library} OR NOT EXISTS ${dir}/include/${header})
    message(FATAL_ERROR "no ${name} for mingw-w64 in \"${dir}\": configure with "
      "-D${var}=$(scripts/mingw-lib ${name})")
  endif()
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${dir}/lib/${library})
  target_include_directories(${target} SYSTEM INTERFACE ${dir}/include)
endfunction()
kr_mingw_lib(x264 KR_X264_MINGW_DIR x264 x264.h libx264.a)
kr_mingw_lib(sodium KR_SODIUM_MINGW_DIR libsodium sodium.h libsodium.a)
# Its headers would otherwise ask for a DLL.
target_compile_definitions(sodium INTERFACE SODIUM_STATIC)

# GoogleTest from Debian's sources (googletest), built for Windows along with the tests.
set(INSTALL_GTEST OFF)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

enable_testing()
include_directories(${PROJECT_SOURCE_DIR})

add_subdirectory(internal/base)
add_subdirectory(internal/agentproto)
add_subdirectory(internal/desktop)
add_subdirectory(internal/identity)
add_subdirectory(internal/host)
add_subdirectory(internal/agent)
add_subdirectory(cmd/host)
