# The examples of the reference pages (docs/cxx.md, docs/wire.md,
# docs/c-api.md), cut out and built and run as the README's are
# (readme_examples.cmake), so that they stay true.

# kwelsp_docs_example(PAGE HEADING FENCE FILE PROMISED_VAR): as
# kwelsp_readme_example, over docs/PAGE.
function(kwelsp_docs_example page heading fence file promised_var)
  set(page_file ${PROJECT_SOURCE_DIR}/docs/${page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page_file})
  file(READ ${page_file} KWELSP_README_TEXT)
  kwelsp_readme_example("${heading}" ${fence} ${file} promised)
  set(${promised_var} "${promised}" PARENT_SCOPE)
endfunction()

# The reply FIFOs of the examples' clients go to a directory of the build.
set(KWELSP_DOCS_RUNTIME_DIR ${CMAKE_CURRENT_BINARY_DIR}/docs-runtime)
file(MAKE_DIRECTORY ${KWELSP_DOCS_RUNTIME_DIR})

kwelsp_docs_example(cxx.md "Client and Service" cpp
                    ${CMAKE_CURRENT_BINARY_DIR}/docs_example_rpc.cpp KWELSP_DOCS_RPC_PROMISE)
add_executable(docs_example_rpc ${CMAKE_CURRENT_BINARY_DIR}/docs_example_rpc.cpp)
target_link_libraries(docs_example_rpc PRIVATE kwelsp::kwelsptransport Threads::Threads)
target_compile_options(docs_example_rpc PRIVATE ${KWELSP_WARNINGS} -pedantic)
kwelsp_literal_regex("${KWELSP_DOCS_RPC_PROMISE}" KWELSP_DOCS_RPC_REGEX)
add_test(NAME docs_example_rpc COMMAND docs_example_rpc)
set_tests_properties(docs_example_rpc PROPERTIES
  PASS_REGULAR_EXPRESSION "${KWELSP_DOCS_RPC_REGEX}" TIMEOUT 60
  ENVIRONMENT "XDG_RUNTIME_DIR=${KWELSP_DOCS_RUNTIME_DIR}")

kwelsp_docs_example(wire.md "A client in C" c
                    ${CMAKE_CURRENT_BINARY_DIR}/docs_example_wire.c KWELSP_DOCS_WIRE_PROMISE)
add_executable(docs_example_wire ${CMAKE_CURRENT_BINARY_DIR}/docs_example_wire.c)
target_link_libraries(docs_example_wire PRIVATE kwelsp::kwelsptransport)
target_compile_options(docs_example_wire PRIVATE -std=c99 -pedantic -Wall -Wextra -Werror)
kwelsp_literal_regex("${KWELSP_DOCS_WIRE_PROMISE}" KWELSP_DOCS_WIRE_REGEX)
add_test(NAME docs_example_wire COMMAND docs_example_wire)
set_tests_properties(docs_example_wire PROPERTIES
  PASS_REGULAR_EXPRESSION "${KWELSP_DOCS_WIRE_REGEX}" TIMEOUT 60)

kwelsp_docs_example(cxx.md "A key-value service" cpp
                    ${CMAKE_CURRENT_BINARY_DIR}/docs_example_kv.cpp KWELSP_DOCS_KV_PROMISE)
add_executable(docs_example_kv ${CMAKE_CURRENT_BINARY_DIR}/docs_example_kv.cpp)
target_link_libraries(docs_example_kv PRIVATE kwelsp::kwelsptransport Threads::Threads)
target_compile_options(docs_example_kv PRIVATE ${KWELSP_WARNINGS} -pedantic)
kwelsp_literal_regex("${KWELSP_DOCS_KV_PROMISE}" KWELSP_DOCS_KV_REGEX)
add_test(NAME docs_example_kv COMMAND docs_example_kv)
set_tests_properties(docs_example_kv PROPERTIES
  PASS_REGULAR_EXPRESSION "${KWELSP_DOCS_KV_REGEX}" TIMEOUT 60
  ENVIRONMENT "XDG_RUNTIME_DIR=${KWELSP_DOCS_RUNTIME_DIR}")

kwelsp_docs_example(cxx.md "Publishing and sending by hand" cpp
                    ${CMAKE_CURRENT_BINARY_DIR}/docs_example_by_hand.cpp KWELSP_DOCS_HAND_PROMISE)
add_executable(docs_example_by_hand ${CMAKE_CURRENT_BINARY_DIR}/docs_example_by_hand.cpp)
target_link_libraries(docs_example_by_hand PRIVATE kwelsp::kwelsptransport Threads::Threads)
target_compile_options(docs_example_by_hand PRIVATE ${KWELSP_WARNINGS} -pedantic)
kwelsp_literal_regex("${KWELSP_DOCS_HAND_PROMISE}" KWELSP_DOCS_HAND_REGEX)
add_test(NAME docs_example_by_hand COMMAND docs_example_by_hand)
set_tests_properties(docs_example_by_hand PROPERTIES
  PASS_REGULAR_EXPRESSION "${KWELSP_DOCS_HAND_REGEX}" TIMEOUT 60)

kwelsp_docs_example(c-api.md "A first client" c
                    ${CMAKE_CURRENT_BINARY_DIR}/docs_example_c_first.c KWELSP_DOCS_C_FIRST_PROMISE)
add_executable(docs_example_c_first ${CMAKE_CURRENT_BINARY_DIR}/docs_example_c_first.c)
target_link_libraries(docs_example_c_first PRIVATE kwelsp::kwelsptransport)
target_compile_options(docs_example_c_first PRIVATE -std=c99 -pedantic -Wall -Wextra -Werror)
kwelsp_literal_regex("${KWELSP_DOCS_C_FIRST_PROMISE}" KWELSP_DOCS_C_FIRST_REGEX)
add_test(NAME docs_example_c_first COMMAND docs_example_c_first)
set_tests_properties(docs_example_c_first PROPERTIES
  PASS_REGULAR_EXPRESSION "${KWELSP_DOCS_C_FIRST_REGEX}" TIMEOUT 60)
