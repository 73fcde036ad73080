# kwelspPkgConfig.cmake - run by cmake --install: writes the pkg-config files
# with the prefix of this installation, so that pkg-config prints plain paths
# (-I/usr/include, or nothing at all for the system's directories) rather
# than ones relative to the file, and a --prefix given at install time still
# holds. Expects KWELSP_PC_TEMPLATES (the files configured in the build tree,
# with @KWELSP_PC_PREFIX@ left in), KWELSP_PC_DESTINATION, and
# CMAKE_INSTALL_PREFIX, as cmake --install sets it.
set(KWELSP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${KWELSP_PC_DESTINATION}")
  set(dir "$ENV{DESTDIR}${KWELSP_PC_DESTINATION}")
else()
  set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KWELSP_PC_DESTINATION}")
endif()
foreach(template IN LISTS KWELSP_PC_TEMPLATES)
  get_filename_component(name "${template}" NAME_WE)
  message(STATUS "Installing: ${dir}/${name}.pc")
  configure_file("${template}" "${dir}/${name}.pc" @ONLY)
endforeach()
