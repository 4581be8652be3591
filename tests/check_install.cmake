# Installs the build tree into a scratch prefix, then builds and runs a
# separate project that finds it with find_package(qor_aux). For a cross
# build, TOOLCHAIN builds the consumer the same way, the consumer links
# through the import library, and runs through EMULATOR (its arguments
# separated by "|") with the installed DLL beside it.
include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)
if(TOOLCHAIN)
  set(configure_args --toolchain ${TOOLCHAIN} -Dqor_aux_DIR=${prefix}/lib/cmake/qor_aux)
else()
  set(configure_args -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_RPATH=${prefix}/lib)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G Ninja ${configure_args}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "consumer configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "consumer build failed")
endif()
set(program ${WORK}/build/consumer)
if(EMULATOR)
  string(REPLACE "|" ";" emulator "${EMULATOR}")
  file(COPY ${prefix}/bin/qor_aux.dll DESTINATION ${WORK}/build)
  set(program ${emulator} ${WORK}/build/consumer.exe)
endif()
execute_process(COMMAND ${program} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "consumer run failed (${status})")
endif()
