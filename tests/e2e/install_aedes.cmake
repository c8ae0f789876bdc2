# Installs aedes into PREFIX for the second-broker tests, unless it is there.
# Never fails: without node, npm or the registry those tests skip, saying why.
if(EXISTS ${PREFIX}/node_modules/aedes/package.json)
  message(STATUS "aedes is installed in ${PREFIX}")
  return()
endif()
find_program(NPM npm)
if(NOT NPM)
  message(STATUS "npm not found: the aedes tests will be skipped")
  return()
endif()
execute_process(
  COMMAND ${NPM} install --prefix ${PREFIX} --no-audit --no-fund aedes@1.2.0
  RESULT_VARIABLE result TIMEOUT 150)
if(NOT result EQUAL 0)
  message(STATUS "npm install aedes failed (${result}): the aedes tests will be skipped")
endif()
