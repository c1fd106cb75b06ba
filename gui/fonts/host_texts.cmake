# Writes a C++ source holding every line with non-ASCII text of the host's
# sources, so that the window's font bakes each character those texts use.
# Run as: cmake -DOUTPUT=out.cpp -DLIST=file-with-one-source-per-line -P host_texts.cmake
file(STRINGS "${LIST}" SOURCES)
set(lines "")
foreach(source IN LISTS SOURCES)
  file(STRINGS "${source}" found ENCODING UTF-8 REGEX "[^\t -~]")
  foreach(line IN LISTS found)
    # Only the non-ASCII characters matter; dropping the rest also keeps the
    # raw-string delimiter out.
    string(REGEX REPLACE "[\t -~]+" "" kept "${line}")
    string(APPEND lines "${kept}")
  endforeach()
endforeach()
set(content "// Generated: the non-ASCII characters of the host's sources.\n#include <string_view>\nnamespace corvala {\nextern const std::string_view HOST_SOURCE_TEXTS;\nconst std::string_view HOST_SOURCE_TEXTS = R\"texts(${lines})texts\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
