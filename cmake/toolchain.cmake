# Compiler settings shared by every target: warnings, hidden visibility, ccache, sanitizers.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# mold links the many test programs (each carries the libraries' objects) in a third of the time
# GNU ld takes; GNU ld is used where mold is not installed, or with -DKELO_USE_MOLD=OFF.
find_program(MOLD_PROGRAM mold)
option(KELO_USE_MOLD "Link with mold when it is installed" ON)
if(KELO_USE_MOLD AND MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
option(KELO_WARNINGS_AS_ERRORS "Fail the build on any compiler warning (on in CI's normal build)" OFF)
if(KELO_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
# Every test and benchmark program carries its own copy of the libraries' objects, so full debug
# information costs time (compiling, linking) and disk. KELO_LINE_TABLES_ONLY (CI's choice) keeps only
# line tables (-g1: stack traces with files and lines, sanitizer reports alike); otherwise the debug
# sections are compressed at link time to keep a build folder small.
option(KELO_LINE_TABLES_ONLY "Debug information as line tables only (-g1)" OFF)
if(KELO_LINE_TABLES_ONLY)
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
else()
  add_link_options(LINKER:--compress-debug-sections=zlib)
endif()

if(KELO_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(KELO_NO_UNDEFINED_FLAG "")
elseif(KELO_SANITIZER STREQUAL "thread")
  # At -O0 every stack access is a checked one; -O1 keeps the checks on shared memory and runs the
  # threaded tests in three quarters of the processor time, which pays for its longer compile.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=thread)
  set(KELO_NO_UNDEFINED_FLAG "")
elseif(KELO_SANITIZER STREQUAL "")
  set(KELO_NO_UNDEFINED_FLAG "-Wl,--no-undefined")
else()
  message(FATAL_ERROR "KELO_SANITIZER must be empty, 'address' or 'thread'")
endif()
