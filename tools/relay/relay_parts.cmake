# The relay's parts that need no ZeroMQ (the protocol's checks, FIFO ends,
# window and order, journal, name rules and connection limits, log, and both
# sides' streams), built once as a static library that the tool and the
# relay's test programs link. Included from the tool and from the tests
# (which are built without the tool too); defined once either way.
include_guard(GLOBAL)
add_library(kwelsp_relay_parts STATIC
  ${CMAKE_CURRENT_LIST_DIR}/relay_wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_fifo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_standin_mark.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_trust.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_peers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_forward.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_deliver.cpp)
target_include_directories(kwelsp_relay_parts PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kwelsp_relay_parts PUBLIC kwelsp::kwelsptransport)
target_compile_options(kwelsp_relay_parts PRIVATE ${KWELSP_WARNINGS})
