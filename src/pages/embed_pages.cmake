# Writes a C++ include file that holds each input file as a char array, so the
# pages travel inside the binary and need no resource folder at run time.
#   cmake -DOUTPUT=<file> -DENTRIES="<name>;<path>;<name>;<path>..." -P embed_pages.cmake
# Each array ends with a terminating zero byte that is not part of the text.
if(NOT DEFINED OUTPUT OR NOT DEFINED ENTRIES)
  message(FATAL_ERROR "embed_pages.cmake needs OUTPUT and ENTRIES")
endif()

set(body "// Generated at build time from the files under pages/. Do not edit.\n")
list(LENGTH ENTRIES count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET ENTRIES ${i} name)
  list(GET ENTRIES ${j} path)
  file(READ "${path}" hex HEX)
  # 32 hex digits a line keep the byte pairs aligned and the file readable.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
         "\\1\n    " hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "inline constexpr char ${name}[] = {\n    ${bytes}'\\0'};\n")
endforeach()

# Rewrite only on change, so an unchanged page does not force a recompile.
set(tmp "${OUTPUT}.tmp")
file(WRITE "${tmp}" "${body}")
file(COPY_FILE "${tmp}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
