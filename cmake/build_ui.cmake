# Script mode (cmake -P): installs the interface's packages when needed and builds it.
# UI_DIR: the ui/ folder; NPM: the npm program; STAMP: the file touched after a good build.

set(_installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${_installed} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${_installed})
  message(STATUS "Installing the web interface's packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()

execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE _result
                OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "The web interface did not build:\n${_output}")
endif()
if(NOT EXISTS ${UI_DIR}/build/index.html)
  message(FATAL_ERROR "The web interface's build wrote no ${UI_DIR}/build/index.html")
endif()
file(TOUCH ${STAMP})
