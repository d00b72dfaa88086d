# Shared build helpers.

# Warnings as errors on our own targets.
function(scan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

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

# scan_add_gtest(NAME n LABELS l... SOURCES s... [LIBS l...] [TIMEOUT sec]
#                [ENVIRONMENT VAR=value...] [WRAPPER cmd...])
# One GoogleTest executable registered as one CTest test. Tests labelled "gui"
# are left out of the sanitizer run.
function(scan_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;ENVIRONMENT;WRAPPER" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
  scan_warnings(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${T_ENVIRONMENT}")
endfunction()

# scan_add_lld_tsan_test(NAME n LABELS l... SOURCES s... [DRIVER] [SIM] [TIMEOUT t]
#                        [GEN 1|2] [WRAPPER cmd...] [INCLUDES dir...] [LIBS lib...])
# A GoogleTest executable of driver sources of generation GEN (default 2) built with
# ThreadSanitizer beside the normal build (the sanitizer build uses ASan, which
# cannot be combined with it); nothing in a sanitizer build. DRIVER links the
# whole driver (with the codec, uninstrumented, and libusb) and SIM the emulated
# scanner of the registered device, both compiled once for all twins.
function(scan_add_lld_tsan_test)
  cmake_parse_arguments(T "DRIVER;SIM" "NAME;TIMEOUT;GEN" "LABELS;SOURCES;WRAPPER;INCLUDES;LIBS" ${ARGN})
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
  target_include_directories(${T_NAME} PRIVATE
    ${PROJECT_SOURCE_DIR}/lld/common ${PROJECT_SOURCE_DIR}/lld/gen${T_GEN}/include)
  target_compile_options(${T_NAME} PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(${T_NAME} PRIVATE -fsanitize=thread)
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  if(T_DRIVER)
    target_link_libraries(${T_NAME} PRIVATE lld2_tsan_objects)
  endif()
  if(T_SIM)
    target_link_libraries(${T_NAME} PRIVATE scanner_sim_tsan_objects)
    target_compile_definitions(${T_NAME} PRIVATE
      LLD_TEST_VENDOR_ID=${LLD2_USB_VENDOR_ID} LLD_TEST_PRODUCT_ID=${LLD2_USB_PRODUCT_ID})
  endif()
  target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  scan_warnings(${T_NAME})
  # Without address randomisation: ThreadSanitizer rejects some high-entropy layouts.
  add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} setarch -R $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endfunction()
