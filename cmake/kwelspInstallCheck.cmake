# kwelspInstallCheck.cmake - refuses an installation over one of the other
# word size. A 32-bit and a 64-bit build put their library in one directory
# when they share CMAKE_INSTALL_LIBDIR (lib, the default outside /usr), and
# always share bin/kwelsp and the Python package, which names the library it
# loads: installing one over the other would leave a 32-bit tool beside a
# 64-bit library, or a package loading a library its interpreter cannot.
# Each build is installed into a prefix of its own instead, or, for the
# 32-bit library beside a 64-bit installation, built with a libdir of its
# own (-DCMAKE_INSTALL_LIBDIR=lib/i386-linux-gnu), -DKWELSP_BUILD_TOOLS=OFF
# and -DKWELSP_BUILD_PYTHON=OFF.
#
# Included by the top-level CMakeLists.txt before any other install rule, so
# that the check runs before anything is written; the script it runs is
# written at the end of the configuration (kwelsp_write_install_check), when
# every path it checks is known.
set(KWELSP_INSTALL_CHECK_SCRIPT ${CMAKE_BINARY_DIR}/kwelsp_install_check.cmake)
install(SCRIPT ${KWELSP_INSTALL_CHECK_SCRIPT} ALL_COMPONENTS)

# kwelsp_write_install_check(): writes the script, naming the files this
# build installs whose word size must match.
function(kwelsp_write_install_check)
  math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(files "${CMAKE_INSTALL_LIBDIR}/libkwelsptransport.so.${PROJECT_VERSION}")
  if(TARGET kwelsp)
    list(APPEND files "${CMAKE_INSTALL_BINDIR}/kwelsp")
  endif()
  set(python_libpath "")
  if(KWELSP_BUILD_PYTHON)
    set(python_libpath "${KWELSP_PYTHON_DIR}/kwelsp/_libpath.py")
  endif()
  file(CONFIGURE OUTPUT ${KWELSP_INSTALL_CHECK_SCRIPT} CONTENT [==[
# Written when the build was configured (cmake/kwelspInstallCheck.cmake).
set(bits @bits@)
set(files "@files@")
set(python_libpath "@python_libpath@")

# elf_bits(PATH VAR): 32 or 64 for an ELF file, "" for anything else.
function(elf_bits path var)
  set(${var} "" PARENT_SCOPE)
  if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
    file(READ "${path}" head LIMIT 5 HEX)
    if(head STREQUAL "7f454c4601")
      set(${var} 32 PARENT_SCOPE)
    elseif(head STREQUAL "7f454c4602")
      set(${var} 64 PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(under_prefix path var)
  if(IS_ABSOLUTE "${path}")
    set(${var} "$ENV{DESTDIR}${path}" PARENT_SCOPE)
  else()
    set(${var} "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

set(advice "install this ${bits}-bit build into a prefix of its own (cmake --install BUILD --prefix DIR), or, to add a library beside the other one, configure it with a libdir of its own (e.g. -DCMAKE_INSTALL_LIBDIR=lib/i386-linux-gnu), -DKWELSP_BUILD_TOOLS=OFF and -DKWELSP_BUILD_PYTHON=OFF")
foreach(file IN LISTS files)
  under_prefix("${file}" path)
  elf_bits("${path}" found)
  if(found AND NOT found EQUAL bits)
    message(FATAL_ERROR "kwelsp: refusing to install: ${path} is from a ${found}-bit build and this build is ${bits}-bit; ${advice}")
  endif()
endforeach()
if(python_libpath)
  under_prefix("${python_libpath}" path)
  if(EXISTS "${path}")
    file(STRINGS "${path}" line REGEX "^LIBRARY_PATH")
    if(line MATCHES "\"([^\"]+)\"")
      elf_bits("$ENV{DESTDIR}${CMAKE_MATCH_1}" found)
      if(found AND NOT found EQUAL bits)
        message(FATAL_ERROR "kwelsp: refusing to install: the Python package ${path} loads the ${found}-bit ${CMAKE_MATCH_1} and this build is ${bits}-bit; ${advice}")
      endif()
    endif()
  endif()
endif()
]==] @ONLY)
endfunction()
