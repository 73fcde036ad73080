# The README's C++ and C examples, cut out of README.md when CMake configures
# (README.md is a configure dependency, so an edit is picked up by the next
# build), built like every other program here, warnings as errors and for
# every preset's architecture and sanitizers, and run as tests that must
# print what the comment on the example's printf promises. So the examples
# in the README stay true.

set(KWELSP_README ${PROJECT_SOURCE_DIR}/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KWELSP_README})
file(READ ${KWELSP_README} KWELSP_README_TEXT)

# kwelsp_readme_example(HEADING FENCE FILE PROMISED_VAR): writes the one
# ```FENCE block of the README section "## HEADING" to FILE (rewritten only
# when it changed) and sets PROMISED_VAR to the text of the comment at the
# end of its printf line.
function(kwelsp_readme_example heading fence file promised_var)
  string(FIND "${KWELSP_README_TEXT}" "\n## ${heading}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no section '## ${heading}'")
  endif()
  string(SUBSTRING "${KWELSP_README_TEXT}" ${start} -1 section)
  string(LENGTH "\n## ${heading}\n" skip)
  string(SUBSTRING "${section}" ${skip} -1 section)
  string(FIND "${section}" "\n## " next)
  if(NOT next EQUAL -1)
    string(SUBSTRING "${section}" 0 ${next} section)
  endif()
  string(FIND "${section}" "\n```${fence}\n" open)
  if(open EQUAL -1)
    message(FATAL_ERROR "README.md section '${heading}' has no ```${fence} block")
  endif()
  string(LENGTH "\n```${fence}\n" skip)
  math(EXPR open "${open} + ${skip}")
  string(SUBSTRING "${section}" ${open} -1 code)
  string(FIND "${code}" "\n```" close)
  math(EXPR close "${close} + 1")
  string(SUBSTRING "${code}" 0 ${close} code)
  string(REGEX MATCH "printf\\([^\n]*\\); *(//|/\\*) *([^\n]*[^ \n*/])" promise "${code}")
  if(NOT promise)
    message(FATAL_ERROR "the ${fence} example of '${heading}' promises no output")
  endif()
  set(${promised_var} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  file(WRITE ${file}.new "${code}")
  configure_file(${file}.new ${file} COPYONLY)
endfunction()

# A regular expression that matches exactly Text.
function(kwelsp_literal_regex text out)
  string(REGEX REPLACE "([][.*+?^$()|\\\\])" "\\\\\\1" quoted "${text}")
  set(${out} "^${quoted}\n$" PARENT_SCOPE)
endfunction()

find_package(Threads REQUIRED)

# kwelsp_example_test(NAME SOURCE PROMISED [RUNTIME_DIR]): builds the example
# cut out to SOURCE (C99 for a .c file, C++ with the project's warnings
# otherwise) and runs it as the test NAME, which passes when it prints
# exactly PROMISED. With RUNTIME_DIR, XDG_RUNTIME_DIR points there, so that
# a Client's reply FIFO stays in the build tree.
function(kwelsp_example_test name source promised)
  add_executable(${name} ${source})
  if(source MATCHES "\\.c$")
    target_link_libraries(${name} PRIVATE kwelsp::kwelsptransport)
    target_compile_options(${name} PRIVATE -std=c99 -pedantic -Wall -Wextra -Werror)
  else()
    target_link_libraries(${name} PRIVATE kwelsp::kwelsptransport Threads::Threads)
    target_compile_options(${name} PRIVATE ${KWELSP_WARNINGS} -pedantic)
  endif()
  kwelsp_literal_regex("${promised}" regex)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${regex}" TIMEOUT 60)
  if(ARGC GREATER 3)
    file(MAKE_DIRECTORY ${ARGV3})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "XDG_RUNTIME_DIR=${ARGV3}")
  endif()
endfunction()

kwelsp_readme_example("Using the library from C++" cpp
                      ${CMAKE_CURRENT_BINARY_DIR}/readme_example.cpp KWELSP_README_CXX_PROMISE)
kwelsp_example_test(readme_example_cxx ${CMAKE_CURRENT_BINARY_DIR}/readme_example.cpp
                    "${KWELSP_README_CXX_PROMISE}" ${CMAKE_CURRENT_BINARY_DIR}/readme-runtime)

kwelsp_readme_example("Using the library from C" c
                      ${CMAKE_CURRENT_BINARY_DIR}/readme_example.c KWELSP_README_C_PROMISE)
kwelsp_example_test(readme_example_c ${CMAKE_CURRENT_BINARY_DIR}/readme_example.c
                    "${KWELSP_README_C_PROMISE}")
