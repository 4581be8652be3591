# The tool's CSV outputs for the built-in series, held to digests recorded
# on Linux: a Windows build under its emulator must write the same bytes
# (LF line ends on standard output too), and an output written over an
# existing file replaces it.
#   cmake -DQOR=qor -DWORK=dir [-DEMULATOR=a|b|c] -P reproduce.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run_qor)
  execute_process(COMMAND ${emulator} ${QOR} ${ARGN} WORKING_DIRECTORY ${WORK}
                  OUTPUT_FILE ${WORK}/stdout.txt RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "qor ${ARGN}: exit status ${status}")
  endif()
endfunction()

function(expect_digest file want)
  file(SHA256 ${WORK}/${file} got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${file}: SHA-256 ${got}, recorded ${want}")
  endif()
endfunction()

run_qor(demo -o .)
run_qor(vexa --length 20 --phase 50 demo.csv -o average.csv)
file(WRITE ${WORK}/index.csv "an earlier file\r\n")
run_qor(rsi --column price demo.csv -o index.csv)
run_qor(chart --length 20 --title Demo demo.csv -o chart.svg)
run_qor(vexa --raw demo.csv)

foreach(check
    "demo.csv|5366457a63d1cbdb14604cfd7eb223f86feebdddda880ddd49ea3ead9645d5ce"
    "average.csv|d6cde1a4a13812d5a737335d2306c594ba8c90f72fe3c820d0c707b5c4142e0d"
    "index.csv|a04500f988bf59567d17cde768a04a5e8597d4d17b865663944245d1d4f1a060"
    "stdout.txt|43d6355a0cb96b58a73adf7fd4eaf8a499ca3568c595ca2bc71be2e46e00c101")
  string(REPLACE "|" ";" check "${check}")
  expect_digest(${check})
endforeach()

# The charts are well-formed SVG (their digests would move with every change
# of layout, which the chart tests follow).
find_program(XMLLINT xmllint REQUIRED)
foreach(svg demo.svg chart.svg)
  file(READ ${WORK}/${svg} head LIMIT 100)
  execute_process(COMMAND ${XMLLINT} --noout ${WORK}/${svg} RESULT_VARIABLE status)
  if(NOT head MATCHES "<svg" OR NOT status EQUAL 0)
    message(FATAL_ERROR "${svg} is not a well-formed SVG chart")
  endif()
endforeach()
