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

kwelsp_docs_example(cxx.md "Client and Service" cpp
                    ${CMAKE_CURRENT_BINARY_DIR}/docs_example_rpc.cpp Promised)
kwelsp_example_test(docs_example_rpc ${CMAKE_CURRENT_BINARY_DIR}/docs_example_rpc.cpp "${Promised}"
                    ${KWELSP_DOCS_RUNTIME_DIR})
kwelsp_docs_example(wire.md "A client in C" c ${CMAKE_CURRENT_BINARY_DIR}/docs_example_wire.c Promised)
kwelsp_example_test(docs_example_wire ${CMAKE_CURRENT_BINARY_DIR}/docs_example_wire.c "${Promised}")
kwelsp_docs_example(cxx.md "A key-value service" cpp
                    ${CMAKE_CURRENT_BINARY_DIR}/docs_example_kv.cpp Promised)
kwelsp_example_test(docs_example_kv ${CMAKE_CURRENT_BINARY_DIR}/docs_example_kv.cpp "${Promised}"
                    ${KWELSP_DOCS_RUNTIME_DIR})
kwelsp_docs_example(cxx.md "Publishing and sending by hand" cpp
                    ${CMAKE_CURRENT_BINARY_DIR}/docs_example_by_hand.cpp Promised)
kwelsp_example_test(docs_example_by_hand ${CMAKE_CURRENT_BINARY_DIR}/docs_example_by_hand.cpp "${Promised}")
kwelsp_docs_example(c-api.md "A first client" c ${CMAKE_CURRENT_BINARY_DIR}/docs_example_c_first.c Promised)
kwelsp_example_test(docs_example_c_first ${CMAKE_CURRENT_BINARY_DIR}/docs_example_c_first.c "${Promised}")
kwelsp_docs_example(cxx.md "A client in a poll loop" cpp
                    ${CMAKE_CURRENT_BINARY_DIR}/docs_example_poll_loop.cpp Promised)
kwelsp_example_test(docs_example_poll_loop ${CMAKE_CURRENT_BINARY_DIR}/docs_example_poll_loop.cpp
                    "${Promised}" ${KWELSP_DOCS_RUNTIME_DIR})
