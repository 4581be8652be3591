# Compiles SOURCES ("|"-separated) with clang for TARGET, links them with
# LLD_LINK against IMPORT_LIB and no C runtime, and runs the program with DLL
# beside it through EMULATOR ("|"-separated); main's result is the exit code.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
string(REPLACE "|" ";" sources "${SOURCES}")
set(objects)
foreach(source IN LISTS sources)
  get_filename_component(name ${source} NAME_WE)
  execute_process(COMMAND ${CLANG} --target=${TARGET} -ffreestanding -O1 -Werror -I${INCLUDE}
                          -c ${source} -o ${WORK}/${name}.obj RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "clang failed on ${source}")
  endif()
  list(APPEND objects ${WORK}/${name}.obj)
endforeach()
execute_process(COMMAND ${LLD_LINK} /nologo /nodefaultlib /entry:main /subsystem:console
                        /machine:${MACHINE} /out:${WORK}/consumer.exe ${objects} ${IMPORT_LIB}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lld-link failed")
endif()
file(COPY ${DLL} DESTINATION ${WORK})
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${WORK}/consumer.exe RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the program linked with qor_aux.lib failed (${status})")
endif()
