# Each library and test program compiles in batches of sources (unity builds): the heavy headers
# are then parsed once per batch instead of once per file. A source that cannot share a batch
# (its file-local names clash with another's) is listed in TULF_UNITY_SKIP, relative to the
# source tree. -DTULF_UNITY_BUILD=OFF builds file by file.
option(TULF_UNITY_BUILD "Compile libraries and test programs in batches of sources" ON)
set(TULF_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")
set(TULF_UNITY_SKIP
  src/accounts/admin_manager.cpp
  src/config/global_option_manager.cpp
  src/config/option_manager.cpp
  src/config/server_record_lists.cpp
  src/domain/admin_listen_address.cpp
  src/ftp/file_commands.cpp
  src/ftp/file_time_commands.cpp
  src/ftp/site_commands.cpp
  src/ftp/transfer_commands.cpp
  tests/config/option_manager_test.cpp
  tests/core/sha256_test.cpp
  tests/domain/admin_listen_address_test.cpp
  tests/domain/connection_manager_test.cpp
  tests/domain/domain_test.cpp
  tests/domain/domain_tls_context_test.cpp
  tests/domain/domain_wiring_test.cpp
  tests/domain/dynamicip_manager_test.cpp
  tests/domain/gateway_registration_test.cpp
  tests/domain/listener_table_test.cpp
  tests/domain/port_listener_test.cpp
  tests/ftp/data_session_test.cpp
  tests/ftp/ssl_data_session_test.cpp)

# Sources that include a kernel header which the C library's own clashes with (Boost.Asio, in the
# precompiled headers, includes the latter): compiled alone, without the precompiled headers.
set(TULF_KERNEL_HEADER_SOURCES
  src/sftp/socket_arrivals.cpp)

include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-Wsubobject-linkage TULF_NO_SUBOBJECT_LINKAGE_WARNING)

function(tulf_unity_build target)
  if(NOT TULF_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                        UNITY_BUILD_BATCH_SIZE ${TULF_UNITY_BATCH_SIZE})
  foreach(source IN LISTS TULF_UNITY_SKIP)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${source} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# tulf_subsystem(<name> [DEPENDS <earlier subsystems>...])
# Builds src/<name>/*.cpp into the static library tulf_<name>.
function(tulf_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    # A subsystem whose sources have not landed yet still gives its name to the others.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  endif()
  add_library(tulf_${name} STATIC ${sources})
  target_include_directories(tulf_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tulf_${name} PUBLIC tulf_deps)
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(tulf_${name} PUBLIC tulf_${dep})
  endforeach()
  target_precompile_headers(tulf_${name} REUSE_FROM tulf_pch)
  foreach(source IN LISTS TULF_KERNEL_HEADER_SOURCES)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${source} TARGET_DIRECTORY tulf_${name}
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                           SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  tulf_unity_build(tulf_${name})
endfunction()

# tulf_tests(<name> LIBS <libraries>... [FIXTURES <ctest fixtures>...])
# Builds tests/<name>/*_test.cpp into one GoogleTest executable registered with ctest; its tests
# require the named ctest fixtures (shared servers started once for the run).
function(tulf_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS;FIXTURES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_options(${name}_tests PRIVATE ${TULF_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name}_tests REUSE_FROM tulf_test_pch)
  tulf_unity_build(${name}_tests)
  # In a batch every source is an included file, so GCC takes a fixture in an anonymous namespace
  # that a test derives from for one that a header hands to other sources, and warns.
  if(TULF_UNITY_BUILD AND TULF_NO_SUBOBJECT_LINKAGE_WARNING)
    target_compile_options(${name}_tests PRIVATE -Wno-subobject-linkage)
  endif()
  set(properties ENVIRONMENT "TULF_TEST_SOURCE=${PROJECT_SOURCE_DIR}")
  if(ARG_FIXTURES)
    list(APPEND properties FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
