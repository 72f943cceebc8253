# Writes README.txt (the Windows guide, docs/windows.md, as plain text) and LICENSE.txt, with
# CR LF line ends, into OUT: cmake -DGUIDE=.. -DLICENSE=.. -DVERSION=.. -DOUT=.. -P windows-texts.cmake
file(STRINGS ${GUIDE} lines)
set(text "pixelpress ${VERSION} for Windows\n\n")
foreach(line IN LISTS lines)
  # The guide's title is the file's first line; the text's own title stands in for it.
  if(line MATCHES "^# " OR line MATCHES "^```" OR line MATCHES "^!\\[")
    continue()
  endif()
  # Markdown to plain text: a heading underlined, no emphasis marks or code quotes; a link
  # keeps its text.
  if(line MATCHES "^## (.*)")
    set(heading "${CMAKE_MATCH_1}")
    string(LENGTH "${heading}" width)
    string(REPEAT "-" ${width} rule)
    set(line "${heading}\n${rule}")
  endif()
  string(REPLACE "**" "" line "${line}")
  string(REPLACE "`" "" line "${line}")
  string(REGEX REPLACE "\\[([^]]*)\\]\\([^)]*\\)" "\\1" line "${line}")
  string(APPEND text "${line}\n")
endforeach()
string(APPEND text "\npixelpress is free software under the MIT licence: see LICENSE.txt.\n")
string(REGEX REPLACE "\n\n\n+" "\n\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT}/README.txt "${text}")

file(READ ${LICENSE} licence)
string(REPLACE "\r\n" "\n" licence "${licence}")
string(REPLACE "\n" "\r\n" licence "${licence}")
file(WRITE ${OUT}/LICENSE.txt "${licence}")
