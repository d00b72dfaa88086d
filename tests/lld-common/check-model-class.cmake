# cmake -DGEN=<1|2> -DCLASS=<name> -DTABLE=<ScannerModels.cpp> -P check-model-class.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/LldModelClass.cmake)
lld_check_model_class("${GEN}" "${CLASS}" "${TABLE}")
