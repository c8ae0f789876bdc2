# Installs into PREFIX what the tests run under node: aedes as a second
# broker, aedes-server-factory for its WebSocket listeners and mqtt
# (MQTT.js) as a WebSocket peer, unless they are there. Never fails: without
# node, npm or the registry those tests skip, saying why.
set(packages aedes@1.2.0 aedes-server-factory@0.2.1 mqtt@5.17.0)
set(missing)
foreach(package ${packages})
  string(REGEX REPLACE "@[^@]*$" "" name ${package})
  if(NOT EXISTS ${PREFIX}/node_modules/${name}/package.json)
    list(APPEND missing ${package})
  endif()
endforeach()
if(NOT missing)
  message(STATUS "aedes, aedes-server-factory and mqtt are installed in ${PREFIX}")
  return()
endif()
find_program(NPM npm)
if(NOT NPM)
  message(STATUS "npm not found: the aedes tests will be skipped")
  return()
endif()
execute_process(
  COMMAND ${NPM} install --prefix ${PREFIX} --no-audit --no-fund ${packages}
  RESULT_VARIABLE result TIMEOUT 150)
if(NOT result EQUAL 0)
  message(STATUS "npm install ${missing} failed (${result}): the aedes tests will be skipped")
endif()
