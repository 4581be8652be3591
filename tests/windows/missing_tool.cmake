# Stands in for a test whose tools were not found when the build was
# configured, so that the test fails, saying what to install, rather than
# being left out: TEST names it, NEEDS lists what is missing.
message(FATAL_ERROR "${TEST} cannot run: ${NEEDS} not found when the build was configured "
                    "(scripts/windows installs them)")
