# Checks that LIBRARY exports exactly the module's entries: FORMAT elf reads
# the dynamic symbols with nm -D; FORMAT pe reads the export table with
# OBJDUMP -p and also checks that every DLL it imports from is a system DLL,
# so that no MinGW runtime DLL has to travel with it.
set(expected LIBMAIN WEP
    VEXA_INIT2 VEXA_UPDATE2 VEXA_UPDATE_MANY
    RSI_INIT2 RSI_UPDATE2 RSI_UPDATE_MANY
    XAL_TAVO_OPEN TAVO_LOAD TAVO_INPUT TAVO_INPUTS TAVO_CHECK_INPUTS TAVO_OUTPUT TAVO_SHAPE TAVO_SET_REPORTER)
set(system_dlls KERNEL32.dll USER32.dll msvcrt.dll ucrtbase.dll)

if(FORMAT STREQUAL "pe")
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
  endif()
  # The names follow "[Ordinal/Name Pointer] Table", one "\t[  n] NAME" a line.
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t\\[ *[0-9]+\\] [^\n]*\n)*" table "${dump}")
  string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" exported "${table}")
  list(TRANSFORM exported REPLACE "\t\\[ *[0-9]+\\] " "")
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  list(TRANSFORM imports REPLACE "^DLL Name: " "")
  foreach(dll IN LISTS imports)
    string(TOLOWER "${dll}" dll_lower)
    set(known FALSE)
    foreach(system IN LISTS system_dlls)
      string(TOLOWER "${system}" system_lower)
      if(dll_lower STREQUAL system_lower)
        set(known TRUE)
      endif()
    endforeach()
    if(NOT known AND NOT dll_lower MATCHES "^api-ms-win-crt-.*\\.dll$")
      message(FATAL_ERROR "${LIBRARY} imports from ${dll}, which is not a system DLL")
    endif()
  endforeach()
  if(NOT imports)
    message(FATAL_ERROR "no import table found in ${LIBRARY}")
  endif()
else()
  execute_process(COMMAND nm -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm -D failed on ${LIBRARY}")
  endif()
  string(REGEX MATCHALL " T [A-Za-z_0-9]+" exported "${symbols}")
  list(TRANSFORM exported REPLACE " T " "")
endif()

list(SORT exported)
set(wanted ${expected})
list(SORT wanted)
if(NOT exported STREQUAL wanted)
  message(FATAL_ERROR "exports differ:\n  expected: ${wanted}\n  found:    ${exported}")
endif()
