# The configure-time check of FCB_VERIFICATION_BASE_URL: cmake -P this file.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/VerificationSite.cmake)

set(good
  "https://verify.friendcode-bot.example/link/"
  "https://verify.example.org/"
  "https://verify.example.org:8443/a/b-c_d~e/"
  "https://x/")
set(bad
  "http://verify.example.org/link/"          # not https
  "https://verify.example.org/link"          # no final /
  "https://verify.example.org"               # no path at all
  "https:///link/"                           # no host
  "//verify.example.org/link/"               # not absolute
  "verify.example.org/link/"
  "https://verify.example.org/?t=/"          # a query: the token would not follow the path
  "https://verify.example.org/#/"            # a fragment
  "https://user@verify.example.org/link/"    # a user part
  "https://verify.example.org/a b/"          # a space
  "https://verify.example.org/a\"b/"         # would end the C++ string literal
  "https://verify.example.org/a\\b/"
  "https://verify.example.org/link/x"
  "https://-bad.example.org/"
  " https://verify.example.org/"
  "")

set(failures "")
foreach(url IN LISTS good)
  fcb_check_base_url("${url}" ok)
  if(NOT ok)
    string(APPEND failures "  refused: \"${url}\"\n")
  endif()
endforeach()
foreach(url IN LISTS bad)
  fcb_check_base_url("${url}" ok)
  if(ok)
    string(APPEND failures "  accepted: \"${url}\"\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "FCB_VERIFICATION_BASE_URL check:\n${failures}")
endif()
