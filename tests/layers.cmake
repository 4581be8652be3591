# The library's folders include only downward: the ground (cell access, the
# floating-point guard) nothing of the library but the C header; each
# subsystem the ground, the C header, the layout constants and its own
# folder; the shell anything below it. Nothing includes the shell. The
# installed headers in include/ (the C interface, the C++ fronts) include
# only each other.
#   cmake -DSOURCE=<root> -P layers.cmake
set(below_ground "qor_aux\\.h")
set(below_subsystem "qor_aux\\.h|qor/layout\\.hpp|ground/")
set(allowed_ground "${below_ground}|ground/")
set(allowed_vexa "${below_subsystem}|vexa/")
set(allowed_rsi "${below_subsystem}|rsi/")
set(allowed_tavo "${below_subsystem}|tavo/")
set(allowed_shell "${below_subsystem}|vexa/|rsi/|tavo/|shell/")
set(allowed_include "qor_aux\\.h|qor/")

set(faults "")
foreach(folder include ground vexa rsi tavo shell)
  if(NOT IS_DIRECTORY ${SOURCE}/${folder})
    string(APPEND faults "\n  the folder ${folder}/ is missing")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE ${SOURCE} ${SOURCE}/${folder}/*.cpp ${SOURCE}/${folder}/*.hpp
       ${SOURCE}/${folder}/*.h ${SOURCE}/${folder}/*.c)
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" included "${line}")
      if(NOT included MATCHES "^(${allowed_${folder}})")
        string(APPEND faults "\n  ${source} includes \"${included}\"")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "includes that run against the layers:${faults}")
endif()
