# `make windows-dist`: pixelpress-VERSION-windows-x64.zip with pixelpress.exe, LICENSE.txt and
# README.txt (the Windows guide, docs/windows.md, as plain text), both with CR LF line ends.
set(dist_dir ${CMAKE_CURRENT_BINARY_DIR}/dist)
set(dist_zip ${CMAKE_CURRENT_BINARY_DIR}/pixelpress-${PROJECT_VERSION}-windows-x64.zip)
add_custom_command(
  OUTPUT ${dist_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${dist_dir}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dist_dir}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:pixelpress> ${dist_dir}/pixelpress.exe
  COMMAND ${CMAKE_COMMAND} -DGUIDE=${CMAKE_CURRENT_SOURCE_DIR}/docs/windows.md
          -DLICENSE=${CMAKE_CURRENT_SOURCE_DIR}/LICENSE -DVERSION=${PROJECT_VERSION}
          -DOUT=${dist_dir} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows-texts.cmake
  COMMAND ${CMAKE_COMMAND} -E rm -f ${dist_zip}
  COMMAND ${CMAKE_COMMAND} -E chdir ${dist_dir} ${CMAKE_COMMAND} -E tar cf ${dist_zip}
          --format=zip pixelpress.exe README.txt LICENSE.txt
  DEPENDS pixelpress ${CMAKE_CURRENT_SOURCE_DIR}/docs/windows.md ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
          ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows-texts.cmake
  VERBATIM)
add_custom_target(dist DEPENDS ${dist_zip})
