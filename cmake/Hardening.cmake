# SPDX-License-Identifier: GPL-3.0-or-later
# Hardening of every program and module. netsh runs as root through pkexec, so all of Lanvane is
# built as a privileged program should be: position-independent, stack protector and stack clash
# protection, control-flow protection where the target has it, fortified libc calls, and full
# RELRO with immediate binding. A packager's flags (dpkg-buildflags) come on top of these.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

option(LANVANE_HARDENING "Build with stack protection, fortified libc calls and full RELRO" ON)
option(LANVANE_WERROR "Treat compiler warnings as errors" OFF)

if(LANVANE_WERROR)
  add_compile_options(-Werror)
endif()

# Every object position-independent and every program a PIE, whatever the compiler's default.
# -fPIC in the static libraries linked into the programs would let GCC assume that any global
# function may be interposed and keep it from inlining them; nothing of ours is interposed.
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_cxx_compiler_flag(-fno-semantic-interposition LANVANE_HAS_NO_SEMANTIC_INTERPOSITION)
if(LANVANE_HAS_NO_SEMANTIC_INTERPOSITION)
  add_compile_options(-fno-semantic-interposition)
endif()

if(NOT LANVANE_HARDENING)
  return()
endif()

add_compile_options(-fstack-protector-strong)
# Not every target has them (-fcf-protection is x86's).
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "LANVANE_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  endif()
endforeach()

foreach(flag -z,relro -z,now)
  string(MAKE_C_IDENTIFIER "LANVANE_LINKER_HAS${flag}" var)
  check_linker_flag(CXX LINKER:${flag} ${var})
  if(${var})
    add_link_options(LINKER:${flag})
  endif()
endforeach()

# Fortified libc calls: level 3 (checks with sizes known only at run time) where the compiler and
# the C library have it, else 2. They need an optimizing build: glibc warns under -O0, so Debug
# builds go without. Sanitizer builds go without as well: AddressSanitizer intercepts memcpy and
# the like, not their checked variants, which would hide those calls from it.
if(NOT LANVANE_SANITIZE)
  set(CMAKE_REQUIRED_FLAGS "-O2 -Werror -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles("
    #include <cstring>
    #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
    #error no _FORTIFY_SOURCE=3
    #endif
    int main() { return 0; }" LANVANE_HAS_FORTIFY_SOURCE_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(LANVANE_HAS_FORTIFY_SOURCE_3)
    set(LANVANE_FORTIFY_LEVEL 3)
  else()
    set(LANVANE_FORTIFY_LEVEL 2)
  endif()
  # Undefined first: a compiler or packager may define another level already.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${LANVANE_FORTIFY_LEVEL}>")
endif()
