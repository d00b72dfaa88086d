# lld_check_model_class(GEN CLASS TABLE_FILE): stops with a clear message
# unless CLASS is a row of the generation-GEN model table in TABLE_FILE (rows
# start with {"<class>", &<class>::Create).
function(lld_check_model_class gen class table)
  file(STRINGS ${table} rows REGEX "^ *\\{\"[A-Za-z_][A-Za-z0-9_]*\", &")
  string(REGEX REPLACE " *\\{\"([A-Za-z_][A-Za-z0-9_]*)\", &[^;]*" "\\1" classes "${rows}")
  if(NOT classes)
    message(FATAL_ERROR "no model classes found in ${table}")
  endif()
  if(NOT class IN_LIST classes)
    string(REPLACE ";" ", " list "${classes}")
    message(FATAL_ERROR
      "LLD${gen}_MODEL_CLASS=${class} is not a generation-${gen} model class; use one of: ${list}")
  endif()
endfunction()
