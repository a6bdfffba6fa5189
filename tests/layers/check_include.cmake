# Compiles a file that holds only `#include "HEADER"` against the include
# roots INCLUDES ("|" between roots) with COMPILER, in WORK. EXPECT "found":
# it must compile; EXPECT "refused": the compiler must fail for want of the
# header, not for any other reason.
string(REPLACE "|" ";" roots "${INCLUDES}")
set(flags)
foreach(root IN LISTS roots)
  list(APPEND flags "-I${root}")
endforeach()
# A folder of its own, so that no folder beside the file answers the include.
file(MAKE_DIRECTORY "${WORK}")
set(source "${WORK}/check.cc")
file(WRITE "${source}" "#include \"${HEADER}\"\n")
execute_process(COMMAND "${COMPILER}" -std=c++20 -fsyntax-only ${flags} "${source}"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(EXPECT STREQUAL "found")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HEADER} should be found and compile:\n${errors}")
  endif()
elseif(NOT errors MATCHES "${HEADER}: No such file or directory")
  message(FATAL_ERROR "${HEADER} should not be found (status ${status}):\n${errors}")
endif()
