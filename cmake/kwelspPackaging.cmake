# kwelspPackaging.cmake - the Debian packages, made by CPack's DEB generator
# from install components (scripts/package configures a build with
# KWELSP_DEB_PACKAGING=ON, prefix /usr and a multiarch libdir, and runs
# cpack in it):
#
#   libkwelsptransport0     component runtime: the shared library and its
#                           soname link, for amd64 and for i386 side by side
#                           (Multi-Arch: same, which scripts/package writes
#                           into the control file: CPack 3.25 has no field
#                           for it)
#   libkwelsptransport-dev  component dev: the include tree, the .so link,
#                           the pkg-config file, the CMake package
#   kwelsp                  component tool: the tool (with its relay where
#                           it is built) and its man page
#   python3-kwelsp          component python: the kwelsp package in
#                           /usr/lib/python3/dist-packages
#
# Each package carries /usr/share/doc/<package>/copyright and
# changelog.Debian.gz, and man pages go in gzip'd, as Debian policy asks.
# Included last by the top-level CMakeLists.txt, after every install rule.
option(KWELSP_DEB_PACKAGING
       "Configure for Debian packages: prefix /usr, packaging-only install rules (scripts/package)"
       OFF)
if(NOT KWELSP_DEB_PACKAGING)
  return()
endif()

set(KWELSP_DEB_REVISION "1" CACHE STRING "Debian revision of the packages")
set(KWELSP_DEB_MAINTAINER
    "libkwelsptransport maintainers <maintainers@users.noreply.c-seed-2c7f6622.example>"
    CACHE STRING "Maintainer field of the packages")
# The Debian architecture these packages are for; CPack would ask dpkg,
# which names the build machine's, not the i386 build's.
set(KWELSP_DEB_ARCHITECTURE "" CACHE STRING "Debian architecture (amd64, i386)")
if(KWELSP_DEB_ARCHITECTURE STREQUAL "")
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE KWELSP_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# The components packaged from this build: the i386 build makes only the
# library; the architecture-independent and the tool's packages come from
# the amd64 build.
set(KWELSP_DEB_COMPONENTS "runtime;dev;tool;python" CACHE STRING
    "Install components packaged from this build")

set(deb_version "${PROJECT_VERSION}-${KWELSP_DEB_REVISION}")
set(deb_doc_dir ${CMAKE_BINARY_DIR}/deb-doc)
# string(TIMESTAMP) follows SOURCE_DATE_EPOCH, which scripts/package sets to
# the last commit's time, so both architectures' builds write the same.
string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP deb_year "%Y" UTC)

# deb_docs(COMPONENT PACKAGE): the copyright file and the changelog a
# Debian package must carry, installed with the component.
function(deb_docs component package)
  set(dir ${deb_doc_dir}/${package})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: libkwelsptransport
Upstream-Contact: ${KWELSP_DEB_MAINTAINER}
Comment: Built by scripts/package from the project's own source tree.

Files: *
Copyright: ${deb_year} the libkwelsptransport developers
License: unspecified
 The source tree states no licence; ask the maintainers before
 redistributing these packages.
")
  file(WRITE ${dir}/changelog.Debian
"libkwelsptransport (${deb_version}) unstable; urgency=medium

  * Built by scripts/package from the project's own source tree.

 -- ${KWELSP_DEB_MAINTAINER}  ${deb_date}
")
  execute_process(COMMAND gzip -9nf ${dir}/changelog.Debian RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${dir}/changelog.Debian failed")
  endif()
  install(FILES ${dir}/copyright ${dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

# ---------------------------------------------------------------------------
# Install rules of the tool and the Python package for the packages only
# (EXCLUDE_FROM_ALL: a plain cmake --install keeps the rules in tools/ and
# python/).

if(TARGET kwelsp AND "tool" IN_LIST KWELSP_DEB_COMPONENTS)
  # Installed in /usr/bin, the tool finds the library in the system's
  # library directories: no run path of its own.
  set_target_properties(kwelsp PROPERTIES INSTALL_RPATH "")
  install(TARGETS kwelsp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT tool EXCLUDE_FROM_ALL)
  set(man_gz ${deb_doc_dir}/kwelsp.1.gz)
  file(MAKE_DIRECTORY ${deb_doc_dir})
  execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/tools/kwelsp.1
                  OUTPUT_FILE ${man_gz} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of tools/kwelsp.1 failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/kwelsp.1)
  install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT tool EXCLUDE_FROM_ALL)
  deb_docs(tool kwelsp)
else()
  list(REMOVE_ITEM KWELSP_DEB_COMPONENTS tool)
endif()

if("python" IN_LIST KWELSP_DEB_COMPONENTS)
  # The package as the build tree lays it out (python/CMakeLists.txt), but
  # for _libpath.py: the packaged module serves every architecture's
  # interpreter, so it names no library file and finds
  # libkwelsptransport.so.0 of its own architecture on the loader's path.
  install(DIRECTORY ${CMAKE_BINARY_DIR}/python/kwelsp/
          DESTINATION lib/python3/dist-packages/kwelsp
          COMPONENT python EXCLUDE_FROM_ALL
          FILES_MATCHING PATTERN "*.py"
          PATTERN "_libpath.py" EXCLUDE
          PATTERN "__pycache__" EXCLUDE)
  file(WRITE ${deb_doc_dir}/_libpath.py
"\"\"\"The library this package loads first: none named; the Debian package
finds libkwelsptransport.so.0 on the loader's search path.\"\"\"

LIBRARY_PATH = None
")
  install(FILES ${deb_doc_dir}/_libpath.py DESTINATION lib/python3/dist-packages/kwelsp
          COMPONENT python EXCLUDE_FROM_ALL)
  deb_docs(python python3-kwelsp)
endif()

if("runtime" IN_LIST KWELSP_DEB_COMPONENTS)
  deb_docs(runtime libkwelsptransport0)
endif()
if("dev" IN_LIST KWELSP_DEB_COMPONENTS)
  deb_docs(dev libkwelsptransport-dev)
endif()

# ---------------------------------------------------------------------------
# CPack

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KWELSP_DEB_COMPONENTS})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_NAME libkwelsptransport)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KWELSP_DEB_MAINTAINER}")
# Each package's description below starts with its own synopsis line;
# CPack would put the project's one above it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KWELSP_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KWELSP_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE libkwelsptransport)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KWELSP_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Depends on libc6 and friends from the ELF files; the library the tool
# links is found in this build, its package named by hand below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/transport)

set(lib_package libkwelsptransport0)
set(lib_exact "${lib_package} (= ${deb_version})")
set(lib_atleast "${lib_package} (>= ${deb_version})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${lib_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file (libkwelsptransport 0 libkwelsptransport0 (>= version)) for
# the packages built against it, and the ldconfig trigger that a package
# with a shared library in the system's directories activates.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${deb_doc_dir}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${deb_doc_dir}/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"framed messages between local processes over named pipes
libkwelsptransport lets processes on one machine exchange framed messages
(a 32-byte header and a payload of at most 16384 bytes) over named pipes,
and build and take apart payloads with a small field codec.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkwelsptransport-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${lib_exact}")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION
"framed messages over named pipes - development files
libkwelsptransport lets processes on one machine exchange framed messages
over named pipes.
.
This package holds the C headers, the header-only C++ binding, the
pkg-config file and the CMake package (find_package(kwelsptransport)).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kwelsp)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${lib_atleast}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
"command-line tool for libkwelsptransport transports
kwelsp sends, receives, dumps and echoes framed messages on the named
pipes of libkwelsptransport, and relays them between machines over
ZeroMQ where it was built with it.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kwelsp)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${lib_atleast}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_FILE_NAME "python3-kwelsp_${deb_version}_all.deb")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"Python 3 interface to libkwelsptransport
The kwelsp module reaches libkwelsptransport through ctypes: transports,
framed messages and the field codec, with the Python standard library
alone.")

include(CPack)
