# lld2_check_model_class(CLASS TABLE_FILE): stops with a clear message unless
# CLASS is a row of the generation-2 model table in TABLE_FILE (rows start
# with {"<class>", &<class>::Create).
function(lld2_check_model_class class table)
  file(STRINGS ${table} rows REGEX "^ *\\{\"C[A-Za-z0-9_]+\", &")
  string(REGEX REPLACE " *\\{\"(C[A-Za-z0-9_]+)\", &[^;]*" "\\1" classes "${rows}")
  if(NOT classes)
    message(FATAL_ERROR "no model classes found in ${table}")
  endif()
  if(NOT class IN_LIST classes)
    string(REPLACE ";" ", " list "${classes}")
    message(FATAL_ERROR "LLD2_MODEL_CLASS=${class} is not a generation-2 model class; use one of: ${list}")
  endif()
endfunction()
