# cmake -DCLASS=<name> -DTABLE=<ScannerModels.cpp> -P check-model-class.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Lld2ModelClass.cmake)
lld2_check_model_class("${CLASS}" "${TABLE}")
