# Makes the Debian package with cpack -G DEB from the build tree BUILD, checks
# its file list with dpkg-deb -c, unpacks it into a scratch root and uses it
# there: pkg-config finds the library for a C program that then runs, and
# the qor tool runs. WORK is the scratch directory; SOURCE the C program.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CPACK} -G DEB -B ${WORK} --config ${BUILD}/CPackConfig.cmake
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed")
endif()
file(GLOB deb ${WORK}/qor-aux_*.deb)
if(NOT deb)
  message(FATAL_ERROR "cpack wrote no qor-aux_*.deb into ${WORK}")
endif()

execute_process(COMMAND dpkg-deb -c ${deb} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed")
endif()
foreach(entry ./usr/bin/qor ./usr/include/qor_aux.h ./usr/include/qor/vexa.hpp
              ./usr/${LIBDIR}/libqor_aux.so ./usr/${LIBDIR}/pkgconfig/qor_aux.pc
              ./usr/${LIBDIR}/cmake/qor_aux/qor_auxConfig.cmake)
  string(FIND "${listing}" " ${entry}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${entry}:\n${listing}")
  endif()
endforeach()
if(listing MATCHES "dist-packages")
  message(FATAL_ERROR "the Python module belongs in a package of its own:\n${listing}")
endif()

set(root ${WORK}/root)
execute_process(COMMAND dpkg-deb -x ${deb} ${root} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x failed")
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${root}/usr/${LIBDIR}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs qor_aux
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find qor_aux in the unpacked package")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CC} ${SOURCE} ${flags} -Wl,-rpath,${root}/usr/${LIBDIR}
                        -o ${WORK}/consumer RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the C program does not build with pkg-config's flags: ${flags}")
endif()
execute_process(COMMAND ${WORK}/consumer RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the C program linked to the packaged library failed (${status})")
endif()
execute_process(COMMAND ${root}/usr/bin/qor demo -o ${WORK}/demo RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/demo/demo.csv)
  message(FATAL_ERROR "the packaged qor tool failed")
endif()
