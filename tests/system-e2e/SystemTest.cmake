# Targets built against one driver generation's side of the whole-system
# fixture (SystemFixture.h, SystemGeneration.h).

# system_generation(TARGET GEN): the generation's backend, driver library and
# registered model (whose stage chain the tests run for the expected pages).
function(system_generation target gen)
  set(tests ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE scanapp_gui sanetest scanner_sim_umockdev lld${gen}_core)
  target_include_directories(${target} PRIVATE ${tests}/system-e2e ${tests}/lld${gen}-models)
  target_compile_definitions(${target} PRIVATE LLD${gen}_MODEL_CLASS="${LLD${gen}_MODEL_CLASS}"
    LLD${gen}_USB_VENDOR_ID=${LLD${gen}_USB_VENDOR_ID} LLD${gen}_USB_PRODUCT_ID=${LLD${gen}_USB_PRODUCT_ID}
    SYSTEM_CLIENTS_DIR="${tests}/system-clients" SCANSIM_REFUSE_OPEN_LIBRARY="$<TARGET_FILE:scansim-refuse-open>"
    SIGINT_AFTER_EOF_LIBRARY="$<TARGET_FILE:sane-sigint-after-eof>")
  add_dependencies(${target} sane-lld${gen} lld${gen} scansim-refuse-open sane-sigint-after-eof)
endfunction()

# system_test(NAME n GEN g LABELS l... SOURCES s... [TIMEOUT t] [SUITES test=filter...]):
# a test program of the fixture, run under umockdev-wrapper in the private
# mounts (SUITES: as several tests, each with its own time limit).
function(system_test)
  cmake_parse_arguments(T "" "NAME;GEN;TIMEOUT" "LABELS;SOURCES;SUITES" ${ARGN})
  find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)
  scan_add_gtest(NAME ${T_NAME} LABELS ${T_LABELS} SOURCES ${T_SOURCES} LIBS scanapp_gui TIMEOUT ${T_TIMEOUT}
    SUITES ${T_SUITES}
    ENVIRONMENT LLD${T_GEN}_LIBRARY=$<TARGET_FILE:lld${T_GEN}>
      LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/system-e2e/lsan.supp
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/lld-common/private-mounts.sh ${CMAKE_BINARY_DIR} ${UMOCKDEV_WRAPPER})
  system_generation(${T_NAME} ${T_GEN})
endfunction()

# system_programs(SOURCE NAME2 NAME1): SOURCE built once per generation, as
# NAME2 against generation 2 and NAME1 against generation 1 (DRIVER_VARIABLE
# and DRIVER_LIBRARY name the driver library).
function(system_programs source name2 name1)
  foreach(gen 2 1)
    set(name ${name${gen}})
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE GTest::gtest)
    system_generation(${name} ${gen})
    target_compile_definitions(${name} PRIVATE DRIVER_VARIABLE="LLD${gen}_LIBRARY" DRIVER_LIBRARY="$<TARGET_FILE:lld${gen}>")
    scan_warnings(${name})
  endforeach()
endfunction()
