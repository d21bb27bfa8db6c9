# Asio 1.22 turns its coroutine support on for clang only beside <experimental/coroutine>, which
# libstdc++ 12 no longer has; clang 16 has the C++20 coroutines it needs from <coroutine>.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()

# Sanitizers apply to the whole tree; warnings as errors only to our own code.
if(ZZ_SANITIZE)
  string(REPLACE ";" "," _zz_san "${ZZ_SANITIZE}")
  add_compile_options(-fsanitize=${_zz_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_zz_san})
  # Asio's atomic_thread_fence makes g++ warn under TSan, which -Werror would turn fatal.
  if("thread" IN_LIST ZZ_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()
# The sanitizer and fuzz trees are built to run tests in: their reports need line tables, not
# the whole debug information (which costs compile and link time), and lld, where installed,
# links their large binaries faster than the default linker.
if((ZZ_SANITIZE OR ZZ_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-gline-tables-only)
  string(REGEX MATCH "^[0-9]+" _zz_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(ZZ_LLD NAMES ld.lld-${_zz_clang_major} ld.lld)
  if(ZZ_LLD)
    add_link_options(--ld-path=${ZZ_LLD})
  endif()
endif()
if(ZZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZZ_FUZZ needs clang (CXX=clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(zz_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
    # g++ 12 at -O2 flags Asio's coroutine frame allocator as mismatched (a false positive).
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
    # In a unity build each source is included by the unity file, so g++ judges a coroutine's
    # frame, which holds a lambda, as a header's type with a member of no linkage (it warns only
    # in headers).
    $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# zz_test(NAME src... LIBS lib... [LABELS l...] [TIMEOUT s]): one GoogleTest binary, each test its
# own CTest entry, each given 300 s unless TIMEOUT says more (tests that drive real namespaces,
# scripts and timers take minutes on a loaded machine).
include(GoogleTest OPTIONAL)
function(zz_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  zz_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The labels are set on the discovered tests once they are known: passed through the
  # discovery's properties, a list of labels would keep only its first one.
  if(T_LABELS)
    set(_labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_labels} "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels})
  endif()
endfunction()

# zz_fuzzer(NAME src... LIBS lib...): a libFuzzer target, built only with ZZ_FUZZ.
function(zz_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ZZ_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ZZ_FUZZERS ${name})
endfunction()

# A compiler cache, where one is installed, makes rebuilds of unchanged sources free.
find_program(ZZ_CCACHE ccache)
if(ZZ_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${ZZ_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ZZ_CCACHE})
endif()
