# Fails when one of OBJECTS defines a weak symbol (an emitted copy of an
# inline function or of a static of one), else touches STAMP.
# Usage: cmake -DNM=<nm> -DOBJECTS=<a.o;b.o> -DSTAMP=<file> -P CheckNoWeakDefinitions.cmake
execute_process(COMMAND ${NM} --defined-only ${OBJECTS}
  OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Could not list the symbols of ${OBJECTS}: ${errors}")
endif()
string(REGEX MATCHALL "[0-9a-f]* [WVu] [^\n]*" weak "${symbols}")
if(weak)
  list(JOIN weak "\n  " listed)
  message(FATAL_ERROR "${OBJECTS} defines weak symbols, which the linker may pick for the whole program "
                      "instead of the instrumented copies:\n  ${listed}")
endif()
file(TOUCH ${STAMP})
