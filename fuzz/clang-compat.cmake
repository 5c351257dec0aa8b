# Loaded right after project() (CMAKE_PROJECT_INCLUDE) by scripts/fuzz for the clang build of the
# fuzz targets, so that it applies to every library the targets link.
#
# clang 14 lacks conditionally trivial special members, which libstdc++ 12's <expected> relies on
# (it checks __cpp_concepts >= 202002L and picks between a defaulted and a constrained destructor).
# A copy of that header with one unconditional destructor per class is put in front of the system
# one. Every object of the fuzz build is compiled against the same copy, so the layouts agree.

set(FCB_FUZZ_COMPAT ON)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  set(_fcb_expected "")
  foreach(dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
    if(NOT _fcb_expected AND EXISTS "${dir}/expected" AND EXISTS "${dir}/bits/stl_algobase.h")
      set(_fcb_expected "${dir}/expected")
    endif()
  endforeach()
  if(_fcb_expected)
    file(READ "${_fcb_expected}" _text)
    string(REPLACE "#if __cplusplus > 202002L && __cpp_concepts >= 202002L" "#if __cplusplus > 202002L"
           _text "${_text}")
    string(REPLACE "      constexpr ~expected() = default;\n" "" _text "${_text}")
    string(REPLACE "      constexpr ~expected()\n      requires (!is_trivially_destructible_v<_Tp>)\n\t    || (!is_trivially_destructible_v<_Er>)\n"
           "      constexpr ~expected()\n" _text "${_text}")
    string(REPLACE "      constexpr ~expected() requires (!is_trivially_destructible_v<_Er>)\n"
           "      constexpr ~expected()\n" _text "${_text}")
    string(FIND "${_text}" "requires (!is_trivially_destructible" _left)
    if(NOT _left EQUAL -1)
      message(FATAL_ERROR "fuzz: ${_fcb_expected} is not the libstdc++ 12 header this build knows how to adapt")
    endif()
    file(WRITE "${CMAKE_BINARY_DIR}/fcb-compat/expected" "${_text}")
    include_directories(BEFORE SYSTEM "${CMAKE_BINARY_DIR}/fcb-compat")
  endif()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Coverage feedback in every library; the fuzz executables add the libFuzzer runtime.
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined)
endif()

# Boost 1.74's Asio recognises C++20 coroutines only in GCC and in clang with <experimental/coroutine>;
# clang 14 over libstdc++ has the standard <coroutine>, which Asio supports once told.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()
