# Shared build helpers.

# Warnings as errors on our own targets.
function(scan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Links every target with mold, else lld, when installed, with compressed debug
# information (every test program carries the libraries' own: it is most of
# the build's size); SCAN_CLANG_LINK_OPTIONS holds the same choice for the
# fuzzers' clang links.
macro(scan_use_fast_linker)
  find_program(SCAN_MOLD mold)
  find_program(SCAN_LLD ld.lld)
  if(SCAN_MOLD)
    set(SCAN_CLANG_LINK_OPTIONS -fuse-ld=mold)
  elseif(SCAN_LLD)
    set(SCAN_CLANG_LINK_OPTIONS -fuse-ld=lld)
  else()
    set(SCAN_CLANG_LINK_OPTIONS)
  endif()
  include(CheckLinkerFlag)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${SCAN_CLANG_LINK_OPTIONS})
  check_linker_flag(CXX "LINKER:--compress-debug-sections=zlib" SCAN_LINK_COMPRESSES_DEBUG)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(SCAN_LINK_COMPRESSES_DEBUG)
    list(APPEND SCAN_CLANG_LINK_OPTIONS -Wl,--compress-debug-sections=zlib)
  endif()
  add_link_options(${SCAN_CLANG_LINK_OPTIONS})
endmacro()

# add_subdirectory for DIR itself when it has a CMakeLists.txt, else for each
# direct child folder that has one (in name order).
function(scan_add_subdirectories dir)
  set(full ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(EXISTS ${full}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${full} ${full}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${full}/${child} AND EXISTS ${full}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Programs no sanitizer test runs (the program itself, screenshot tools, the
# window tests' kit) are not built in a sanitizer build unless asked for by name.
function(scan_plain_build_only target)
  if(SANITIZE)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# Tests labelled "gui" are left out of the sanitizer run: there their program
# is not built and the test not registered (SCAN_SKIP_TEST is set for the
# caller; the target still exists for its target_* calls).
function(scan_gui_only_in_plain_build target labels)
  set(skip FALSE)
  if(SANITIZE AND "gui" IN_LIST labels)
    scan_plain_build_only(${target})
    set(skip TRUE)
  endif()
  set(SCAN_SKIP_TEST ${skip} PARENT_SCOPE)
endfunction()

# The GoogleTest header (with the standard library it pulls in) precompiled
# once per tree and kind of test program, and reused by every test program of
# that kind: parsing it is most of a test file's compile. KIND is "test" or
# "tsan"; the first use makes the donor, in a folder under tests/ (whose
# options every test program shares). Every test program is compiled with
# -fPIC (as those linking Qt are) so that all of a kind can share the header.
option(SCAN_PCH "Precompile the GoogleTest header for the test programs" ON)
function(scan_test_pch target kind)
  target_compile_options(${target} PRIVATE -fPIC)
  if(NOT SCAN_PCH)
    return()
  endif()
  set(donor scan_pch_${kind})
  if(NOT TARGET ${donor})
    set(main ${CMAKE_BINARY_DIR}/scan_pch_main.cpp)
    if(NOT EXISTS ${main})
      file(WRITE ${main} "int main() { return 0; }\n")
    endif()
    add_executable(${donor} EXCLUDE_FROM_ALL ${main})
    target_link_libraries(${donor} PRIVATE GTest::gtest)
    target_compile_options(${donor} PRIVATE -fPIC)
    if(kind STREQUAL "tsan")
      scan_tsan_flags(${donor})
    endif()
    scan_warnings(${donor})
    target_precompile_headers(${donor} PRIVATE <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
  # ccache caches compiles that use a precompiled header only so.
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
  endif()
endfunction()

# A test program of several source files is compiled as one (a unity build):
# each file's compile is mostly the headers they all include. Files of one
# program therefore share one translation unit (no two may define the same
# name in an unnamed namespace); SCAN_UNITY=OFF compiles them one by one.
# Test folders matching SCAN_UNITY_SKIP (none by default) are left out. GCC
# takes an included file's unnamed namespace for a header's, hence
# -Wno-subobject-linkage.
option(SCAN_UNITY "Compile each test program's source files as one" ON)
set(SCAN_UNITY_SKIP "" CACHE STRING
  "Test folders (a regex) whose programs are not unity builds")
function(scan_test_unity target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  set(skip FALSE)
  if(SCAN_UNITY_SKIP AND CMAKE_CURRENT_SOURCE_DIR MATCHES "${SCAN_UNITY_SKIP}")
    set(skip TRUE)
  endif()
  if(SCAN_UNITY AND count GREATER 1 AND NOT skip)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# scan_gtest_register(NAME SHARDS LABELS TIMEOUT ENVIRONMENT COMMAND...):
# the CTest test NAME running COMMAND, a GoogleTest program; with SHARDS above
# 1, the tests NAME, NAME_2 ... NAME_<SHARDS>, each running its share of the
# program's tests (GoogleTest's sharding), so that ctest -j spreads a long
# program and no share comes near the time-out.
function(scan_gtest_register name shards labels timeout environment)
  if(NOT shards OR shards LESS 2)
    add_test(NAME ${name} COMMAND ${ARGN})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} ENVIRONMENT "${environment}")
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(test ${name})
    if(index GREATER 0)
      math(EXPR number "${index} + 1")
      set(test ${name}_${number})
    endif()
    add_test(NAME ${test} COMMAND ${ARGN})
    set_tests_properties(${test} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# scan_gtest_register_suites(NAME SUITES SHARDS LABELS TIMEOUT ENVIRONMENT
# COMMAND...): as scan_gtest_register, or with SUITES (a list of
# test=filter) one CTest test per entry running COMMAND's tests that match the
# GoogleTest filter.
function(scan_gtest_register_suites name suites shards labels timeout environment)
  if(NOT suites)
    scan_gtest_register(${name} "${shards}" "${labels}" ${timeout} "${environment}" ${ARGN})
    return()
  endif()
  foreach(entry ${suites})
    string(FIND "${entry}" "=" at)
    string(SUBSTRING "${entry}" 0 ${at} test)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${entry}" ${at} -1 filter)
    scan_gtest_register(${test} "${shards}" "${labels}" ${timeout} "${environment}" ${ARGN}
      --gtest_filter=${filter})
  endforeach()
endfunction()

# A test program run through private-mounts.sh (the first word of WRAPPER)
# refuses, in one line naming that command, to run anywhere else; one run
# through tests/app-scan/private-mount.sh refuses to share its parent's mount
# namespace, and is listed in the global property SCAN_PRIVATE_MOUNT_PROGRAMS
# (tests/app-scan starts each directly).
function(scan_private_mounts_guard target)
  list(GET ARGN 0 first)
  if(first MATCHES "/private-mounts\\.sh$")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/lld-common/private_mounts_env.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/lld-common)
  elseif(first MATCHES "/private-mount\\.sh$")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/app-scan/private_mount_env.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/lld-common)
    set_property(GLOBAL APPEND PROPERTY SCAN_PRIVATE_MOUNT_PROGRAMS ${target})
  endif()
endfunction()

# scan_add_gtest(NAME n LABELS l... SOURCES s... [LIBS l...] [TIMEOUT sec]
#                [ENVIRONMENT VAR=value...] [WRAPPER cmd...] [SHARDS n]
#                [SUITES test=filter...])
# One GoogleTest executable registered as one CTest test (SHARDS: as that many,
# see scan_gtest_register). SUITES: instead, one CTest test per entry running
# the program's tests that match the GoogleTest filter (several small programs
# built as one keep their tests' names; every test of the program must match
# one filter). Tests labelled "gui" are left out of the sanitizer run.
function(scan_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;SHARDS" "LABELS;SOURCES;LIBS;ENVIRONMENT;WRAPPER;SUITES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
  scan_private_mounts_guard(${T_NAME} ${T_WRAPPER} -)
  scan_warnings(${T_NAME})
  scan_test_unity(${T_NAME})
  # Not position independent: a sanitizer build's test program would carry
  # about a third of its size in relocations of the sanitizers' own data.
  target_link_options(${T_NAME} PRIVATE -no-pie)
  # The normal build's test programs leave out the debug information of what
  # they link (a third of their size); the sanitizers' reports keep theirs.
  if(NOT SANITIZE AND NOT SCAN_FULL_DEBUG_INFO)
    target_link_options(${T_NAME} PRIVATE LINKER:--strip-debug)
  endif()
  # A Qt test's compile is Qt's headers: the shared header only slows it.
  if(NOT "scanapp_gui" IN_LIST T_LIBS AND NOT "app_testkit" IN_LIST T_LIBS)
    scan_test_pch(${T_NAME} test)
  endif()
  scan_gui_only_in_plain_build(${T_NAME} "${T_LABELS}")
  if(SCAN_SKIP_TEST)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  scan_gtest_register_suites(${T_NAME} "${T_SUITES}" "${T_SHARDS}" "${T_LABELS}" ${T_TIMEOUT}
    "QT_QPA_PLATFORM=offscreen;${T_ENVIRONMENT}" ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
endfunction()

# scan_add_lld_tsan_test(NAME n LABELS l... SOURCES s... [GEN g] [DRIVER] [SIM]
#                        [TIMEOUT t] [WRAPPER cmd...] [INCLUDES dir...] [LIBS lib...]
#                        [SHARDS n] [SUITES test=filter...])
# A GoogleTest executable built with ThreadSanitizer beside the normal build
# (the sanitizer build uses ASan, which cannot be combined with it); nothing in
# a sanitizer build. GEN is the driver generation (default 2). DRIVER links the
# generation's whole driver compiled with ThreadSanitizer (lld<g>_tsan_objects:
# with the codec, uninstrumented, and libusb) and SIM the emulated scanner of
# the registered device, both compiled once for all twins. Driver sources are
# never listed in SOURCES: link DRIVER instead. SHARDS and SUITES: see
# scan_add_gtest.
function(scan_add_lld_tsan_test)
  cmake_parse_arguments(T "DRIVER;SIM" "NAME;TIMEOUT;GEN;SHARDS" "LABELS;SOURCES;WRAPPER;INCLUDES;LIBS;SUITES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_GEN)
    set(T_GEN 2)
  endif()
  if(SANITIZE)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_definitions(${T_NAME} PRIVATE LLD_GEN=${T_GEN})
  target_include_directories(${T_NAME} PRIVATE ${LLD_COMMON_INCLUDES} ${LLD_GEN${T_GEN}_INCLUDES})
  scan_tsan_flags(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  if(T_DRIVER)
    target_link_libraries(${T_NAME} PRIVATE lld${T_GEN}_tsan_objects)
  endif()
  if(T_SIM)
    target_link_libraries(${T_NAME} PRIVATE scanner_sim_tsan_objects)
    target_compile_definitions(${T_NAME} PRIVATE
      LLD_TEST_VENDOR_ID=${LLD${T_GEN}_USB_VENDOR_ID} LLD_TEST_PRODUCT_ID=${LLD${T_GEN}_USB_PRODUCT_ID})
  endif()
  target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  scan_private_mounts_guard(${T_NAME} ${T_WRAPPER} -)
  scan_warnings(${T_NAME})
  scan_test_unity(${T_NAME})
  scan_test_pch(${T_NAME} tsan)
  # Without address randomisation: ThreadSanitizer rejects some high-entropy layouts.
  scan_gtest_register_suites(${T_NAME} "${T_SUITES}" "${T_SHARDS}" "${T_LABELS}" ${T_TIMEOUT}
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1" ${T_WRAPPER} setarch -R $<TARGET_FILE:${T_NAME}>)
endfunction()

# Compile and link TARGET with ThreadSanitizer (optimised a little, line tables
# for the reports).
function(scan_tsan_flags target)
  target_compile_options(${target} PRIVATE -fsanitize=thread -O1 -g1)
  target_compile_definitions(${target} PRIVATE SCAN_TSAN=1)
  target_link_options(${target} PRIVATE -fsanitize=thread)
endfunction()

# scan_tsan_objects(TARGET SOURCES... [LIBS lib...]): an OBJECT library of
# SOURCES compiled with ThreadSanitizer for the TSan twins, built only when a
# twin links it; nothing in a sanitizer build.
function(scan_tsan_objects target)
  cmake_parse_arguments(O "" "" "LIBS" ${ARGN})
  if(SANITIZE)
    return()
  endif()
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${O_UNPARSED_ARGUMENTS})
  scan_tsan_flags(${target})
  target_link_libraries(${target} PUBLIC ${O_LIBS})
  scan_warnings(${target})
endfunction()
