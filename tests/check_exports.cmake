# Checks with nm -D that LIBRARY exports exactly the module's entries.
set(expected LIBMAIN WEP
    VEXA_INIT2 VEXA_UPDATE2
    RSI_INIT2 RSI_UPDATE2
    XAL_TAVO_OPEN TAVO_LOAD TAVO_INPUT TAVO_OUTPUT TAVO_SHAPE TAVO_SET_REPORTER)
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL " T [A-Za-z_0-9]+" exported "${symbols}")
list(TRANSFORM exported REPLACE " T " "")
list(SORT exported)
set(wanted ${expected})
list(SORT wanted)
if(NOT exported STREQUAL wanted)
  message(FATAL_ERROR "exports differ:\n  expected: ${wanted}\n  found:    ${exported}")
endif()
