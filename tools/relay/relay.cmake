# "kwelsp relay": built into the tool where libzmq (pkg-config) and the
# cppzmq header are found; elsewhere the subcommand says what is missing.
# The i386 toolchain points pkg-config at the 32-bit .pc files, so a 64-bit
# libzmq is not taken for a 32-bit build.
# Both forms of the subcommand include the tool's own headers and each other.
target_include_directories(kwelsp PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
# The parts that need no ZeroMQ, which the relay's tests link too.
include(${CMAKE_CURRENT_LIST_DIR}/relay_parts.cmake)

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(KWELSP_RELAY_ZMQ QUIET IMPORTED_TARGET GLOBAL libzmq)
endif()
if(KWELSP_RELAY_ZMQ_FOUND)
  find_path(KWELSP_CPPZMQ_INCLUDE_DIR zmq.hpp HINTS ${KWELSP_RELAY_ZMQ_INCLUDE_DIRS})
endif()
if(KWELSP_RELAY_ZMQ_FOUND AND KWELSP_CPPZMQ_INCLUDE_DIR)
  target_sources(kwelsp PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/relay_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_zap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_peering.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_socket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/relay_keys.cpp)
  target_include_directories(kwelsp PRIVATE ${KWELSP_CPPZMQ_INCLUDE_DIR})
  target_link_libraries(kwelsp PRIVATE kwelsp_relay_parts PkgConfig::KWELSP_RELAY_ZMQ)
  set(KWELSP_HAVE_RELAY ON CACHE INTERNAL "kwelsp relay is built")
  message(STATUS "kwelsp: with the relay (ZeroMQ ${KWELSP_RELAY_ZMQ_VERSION})")
  # The service template, made at install time so that it names the tool
  # where this installation puts it (--prefix, DESTDIR included).
  install(CODE "set(KWELSP_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/dist/systemd/kwelsp-relay@.service.in\"
                   \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kwelsp-relay@.service\" @ONLY)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kwelsp-relay@.service\")")
else()
  target_sources(kwelsp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/relay_none.cpp)
  set(KWELSP_HAVE_RELAY OFF CACHE INTERNAL "kwelsp relay is built")
  message(STATUS "kwelsp: relay not built (needs libzmq and cppzmq for this architecture: Debian's libzmq3-dev, cppzmq-dev)")
endif()
