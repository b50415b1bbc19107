# What a cross build takes from the host: Debian ships nlohmann-json as headers and GoogleTest
# as source, neither for mingw-w64 (cpp-httplib comes as a Linux library only, so the tests
# that serve HTTP run in the native build). The headers are mirrored into the build
# folder, so the host's /usr/include (glibc's headers) never reaches the Windows compiler.
set(MORVANE_HOST_INCLUDE /usr/include CACHE PATH "Where the host's header-only libraries lie")
set(MORVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")

set(cross_include ${PROJECT_BINARY_DIR}/cross-include)
if(NOT EXISTS ${MORVANE_HOST_INCLUDE}/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp not found in ${MORVANE_HOST_INCLUDE} (package nlohmann-json3-dev)")
endif()
file(COPY ${MORVANE_HOST_INCLUDE}/nlohmann DESTINATION ${cross_include})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${cross_include})

if(MORVANE_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${MORVANE_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  set(GTest_FOUND TRUE)
endif()
