cmake_minimum_required(VERSION 3.25)
# Writes the resource list of every built file under DIST and compiles it with TOOL.
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
foreach(page index.html bubble.html)
  if(NOT page IN_LIST files)
    message(FATAL_ERROR "web interface build produced no ${page} in ${DIST}")
  endif()
endforeach()
set(body "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f IN LISTS files)
  string(APPEND body "    <file compressed=\"true\">${f}</file>\n")
endforeach()
string(APPEND body "  </gresource>\n</gresources>\n")
file(WRITE "${XML}" "${body}")

foreach(args
    "--target=${BUNDLE}"
    "--generate-source;--c-name=pellora_ui;--target=${SOURCE_C}"
    "--generate-header;--c-name=pellora_ui;--target=${SOURCE_H}")
  execute_process(
    COMMAND "${TOOL}" "--sourcedir=${DIST}" ${args} "${XML}"
    RESULT_VARIABLE rc
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "glib-compile-resources failed: ${err}")
  endif()
endforeach()
