# The relay's protocol checks, FIFO ends, window and order, name rules,
# connection limits, log, and both sides' streams need no ZeroMQ: tested on
# every architecture, whether or not the tool has its relay.
include(${PROJECT_SOURCE_DIR}/tools/relay/relay_parts.cmake)
foreach(relay_suite wire window journal peers)
  kwelsp_add_gtest(test_relay_${relay_suite} ${CMAKE_CURRENT_LIST_DIR}/test_relay_${relay_suite}.cpp)
  target_link_libraries(test_relay_${relay_suite} PRIVATE kwelsp_relay_parts)
endforeach()
# The sending and receiving sides, with real FIFOs and a fake socket.
foreach(relay_suite forward deliver)
  kwelsp_add_gtest(test_relay_${relay_suite} ${CMAKE_CURRENT_LIST_DIR}/test_relay_${relay_suite}.cpp)
  target_link_libraries(test_relay_${relay_suite} PRIVATE kwelsp_relay_parts)
endforeach()

# The relay's end-to-end tests, where the tool was built with the relay:
# a C sender/receiver over the library, a hostile ZeroMQ peer, and the
# script that sets them against two relays on loopback. The short cases run
# here (plain and under the sanitizers); the long ones (a 100000-frame
# stream, a restart, a slow receiver, a partition) in scripts/test.d.
#
# Not under ThreadSanitizer: the relay is single-threaded, and libzmq, not
# built with it, hands every message between its I/O thread and the relay
# in ways the sanitizer cannot see; each message then looks like a race, and
# handling those reports slows libzmq's thread until the relays time each
# other out. The in-process tests above do run there.
if(KWELSP_HAVE_RELAY AND NOT KWELSP_SANITIZE_THREAD)
  add_executable(relay_frames ${CMAKE_CURRENT_LIST_DIR}/relay_frames.c)
  target_link_libraries(relay_frames PRIVATE kwelsp::kwelsptransport)
  target_compile_options(relay_frames PRIVATE -std=c99 -pedantic -Wall -Wextra -Werror)
  target_compile_definitions(relay_frames PRIVATE _POSIX_C_SOURCE=200809L _DEFAULT_SOURCE _GNU_SOURCE)

  add_executable(relay_hostile ${CMAKE_CURRENT_LIST_DIR}/relay_hostile.c)
  target_include_directories(relay_hostile PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(relay_hostile PRIVATE PkgConfig::KWELSP_RELAY_ZMQ)
  target_compile_options(relay_hostile PRIVATE -std=c99 -pedantic -Wall -Wextra -Werror)
  target_compile_definitions(relay_hostile PRIVATE _DEFAULT_SOURCE)

  add_executable(relay_listed ${CMAKE_CURRENT_LIST_DIR}/relay_listed.c)
  target_include_directories(relay_listed PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(relay_listed PRIVATE PkgConfig::KWELSP_RELAY_ZMQ)
  target_compile_options(relay_listed PRIVATE -std=c99 -pedantic -Wall -Wextra -Werror)
  target_compile_definitions(relay_listed PRIVATE _DEFAULT_SOURCE _POSIX_C_SOURCE=200809L)

  add_executable(relay_flood ${CMAKE_CURRENT_LIST_DIR}/relay_flood.c)
  target_compile_options(relay_flood PRIVATE -std=c99 -pedantic -Wall -Wextra -Werror)
  target_compile_definitions(relay_flood PRIVATE _DEFAULT_SOURCE _POSIX_C_SOURCE=200809L)

  # Under the sanitizers freed memory is held in quarantine, so the cases
  # that measure what the relay gives back skip that one check there.
  if(KWELSP_SANITIZE)
    set(relay_sanitized 1)
  else()
    set(relay_sanitized 0)
  endif()
  foreach(relay_case usage keygen statsfile reqrep auth duplicate many hostile again broken
                     takeover bigmessage unfinished flood logflood connlimit journal fullbatch
                     planted destinations handshakes takeback torn messages metrics windowstart
                     loop squat queueage names version)
    add_test(NAME relay_${relay_case}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/relay_tests.sh ${PROJECT_BINARY_DIR} ${relay_case})
    set_tests_properties(relay_${relay_case} PROPERTIES TIMEOUT 120
                         ENVIRONMENT "RELAY_SANITIZED=${relay_sanitized}")
  endforeach()
endif()
if(NOT KWELSP_HAVE_RELAY AND TARGET kwelsp)
  # Without ZeroMQ the subcommand exists and says what is missing.
  add_test(NAME relay_not_built COMMAND kwelsp relay --help)
  set_tests_properties(relay_not_built PROPERTIES PASS_REGULAR_EXPRESSION "built without ZeroMQ")
endif()
