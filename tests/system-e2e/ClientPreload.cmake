# sane_client_preload(TARGET): in an AddressSanitizer build, TARGET's outside
# clients (ClientRun.h) are not instrumented: AddressSanitizer's runtime goes
# first into them for the backend and the driver they load, with the C++
# library whose exceptions it intercepts.
function(sane_client_preload target)
  if(SANITIZE MATCHES address)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
        OUTPUT_VARIABLE runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
      set(asan_runtime ${runtime_dir}/libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
    else()
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
        OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
      OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    target_compile_definitions(${target} PRIVATE CLIENT_PRELOAD="${asan_runtime} ${cxx_runtime}")
  endif()
endfunction()
