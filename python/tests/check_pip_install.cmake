# pip install of the source tree SOURCE into a scratch venv that sees
# Debian's packages, as the README says; the installed package must give the
# build tree's values (BUILD_PACKAGE), and a Python without numpy must be
# told that numpy is needed.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/source)
foreach(part include ground vexa rsi tavo shell python pyproject.toml setup.py CMakeLists.txt README.md)
  file(COPY ${SOURCE}/${part} DESTINATION ${WORK}/source PATTERN __pycache__ EXCLUDE)
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed:\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${PYTHON} -m venv --system-site-packages ${WORK}/venv)
# --no-index: everything comes from Debian; pip must not look elsewhere.
run(${CMAKE_COMMAND} -E env QOR_BUILD_JOBS=4
    ${WORK}/venv/bin/python -m pip install --no-build-isolation --no-index -q ${WORK}/source)

# The digest of the values, then the folder the package was imported from
# (its parent's real path: any checkout path, a folder named qor included).
set(values [=[
import hashlib, os, numpy as np, qor, qor.dask
prices = 100 + np.cumsum(np.random.default_rng(5).normal(size=(3000, 4)), axis=0)
values = [qor.vexa(prices, length=[5, 14, 30, 90], phase=[-50, 0, 50, 100]), qor.rsi(prices, 9)]
print(hashlib.sha256(b"".join(v.tobytes() for v in values)).hexdigest(),
      os.path.realpath(os.path.dirname(os.path.dirname(qor.__file__))))
]=])
run(${WORK}/venv/bin/python -c "${values}")
set(installed "${out}")
run(${CMAKE_COMMAND} -E env PYTHONPATH=${BUILD_PACKAGE} ${PYTHON} -c "${values}")
set(built "${out}")
string(SUBSTRING "${installed}" 0 64 installed_digest)
string(SUBSTRING "${built}" 0 64 built_digest)
string(SUBSTRING "${installed}" 65 -1 installed_from)
string(STRIP "${installed_from}" installed_from)
file(REAL_PATH ${WORK}/venv/lib venv_lib)
string(FIND "${installed_from}" "${venv_lib}/" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "qor was not imported from the venv (${venv_lib}): ${installed}")
endif()
if(NOT installed_digest STREQUAL built_digest)
  message(FATAL_ERROR "the installed package computes other values: ${installed} vs ${built}")
endif()

# A Python that has the package but not numpy.
run(${PYTHON} -m venv --without-pip ${WORK}/bare)
file(GLOB site ${WORK}/venv/lib/python*/site-packages)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${site} ${WORK}/bare/bin/python -c "import qor"
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT err MATCHES "ImportError: qor needs numpy")
  message(FATAL_ERROR "without numpy, import qor said:\n${err}")
endif()
