# Bundles the client's modules (web/src) into the one strict closure served as /app.js.
# Called at build time: cmake -DESBUILD=... -DSOURCE_DIR=<web> -DOUTPUT=... -P bundle_app.cmake
# The bundler runs from SOURCE_DIR so the module comments it writes are relative paths; with no
# timestamps or absolute paths in it, the same sources always give the same bytes.
execute_process(
  COMMAND "${ESBUILD}" src/main.js --bundle --format=esm --charset=utf8 --log-level=warning
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE bundle
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "esbuild failed on ${SOURCE_DIR}/src/main.js")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Corvala browser client, bundled from web/src; do not edit.\n"
"(function () {\n"
"\"use strict\";\n\n"
"${bundle}"
"})();\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
