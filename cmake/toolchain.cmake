# Compiler settings shared by every target: warnings, hidden visibility, ccache, sanitizers.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
option(KELO_WARNINGS_AS_ERRORS "Fail the build on any compiler warning (on in CI's normal build)" OFF)
if(KELO_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
# Every test and benchmark program carries its own copy of the libraries' objects: compressing the
# debug sections at link time keeps a build folder to a fraction of its size (CI's disk is small).
add_link_options(LINKER:--compress-debug-sections=zlib)

if(KELO_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(KELO_NO_UNDEFINED_FLAG "")
elseif(KELO_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(KELO_NO_UNDEFINED_FLAG "")
elseif(KELO_SANITIZER STREQUAL "")
  set(KELO_NO_UNDEFINED_FLAG "-Wl,--no-undefined")
else()
  message(FATAL_ERROR "KELO_SANITIZER must be empty, 'address' or 'thread'")
endif()
