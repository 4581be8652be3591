# Installs the build tree into a scratch prefix and imports the module from
# it (away from the build tree, which python -c would find first).
include(${CMAKE_CURRENT_LIST_DIR}/../../tests/install_tree.cmake)
foreach(file qor/__init__.py qor/__init__.pyi qor/dask.py)
  if(NOT EXISTS ${prefix}/${MODULE_DIR}/${file})
    message(FATAL_ERROR "${file} was not installed")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${MODULE_DIR}
  ${PYTHON} -c "import qor; assert qor.__file__.startswith('${prefix}'); print(qor.vexa([1.0] * 40)[-1])"
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed module does not import")
endif()
