# Compiles one snippet twice: as it is, which must succeed, and with
# KWELSP_COMPILE_FAIL defined, which must fail with a diagnostic matching the
# snippet's "// expect:" line. The first run proves that the failure of the
# second comes from the line under test, not from a missing include or a
# typo elsewhere in the snippet.
#   cmake -DCOMPILER=... -DFLAGS="..." -DINCLUDE=... -DSOURCE=... -P check_compile_fail.cmake
foreach(Var COMPILER INCLUDE SOURCE)
  if(NOT DEFINED ${Var})
    message(FATAL_ERROR "${Var} is not set")
  endif()
endforeach()

file(STRINGS ${SOURCE} ExpectLine REGEX "^// expect: ")
if(NOT ExpectLine)
  message(FATAL_ERROR "${SOURCE} has no '// expect:' line")
endif()
string(REGEX REPLACE "^// expect: " "" Expect "${ExpectLine}")

separate_arguments(ExtraFlags UNIX_COMMAND "${FLAGS}")
set(Command ${COMPILER} ${ExtraFlags} -std=c++17 -fsyntax-only -Wall -Wextra -Werror
            -I${INCLUDE} ${SOURCE})

execute_process(COMMAND ${Command} RESULT_VARIABLE GoodRc OUTPUT_VARIABLE GoodOut
                ERROR_VARIABLE GoodOut)
if(NOT GoodRc EQUAL 0)
  message(FATAL_ERROR "the good variant of ${SOURCE} does not compile:\n${GoodOut}")
endif()

execute_process(COMMAND ${Command} -DKWELSP_COMPILE_FAIL RESULT_VARIABLE BadRc
                OUTPUT_VARIABLE BadOut ERROR_VARIABLE BadOut)
if(BadRc EQUAL 0)
  message(FATAL_ERROR "the bad variant of ${SOURCE} compiles, but must not")
endif()
if(NOT BadOut MATCHES "${Expect}")
  message(FATAL_ERROR "the bad variant of ${SOURCE} fails, but not with '${Expect}':\n${BadOut}")
endif()
message(STATUS "refused as expected: ${Expect}")
