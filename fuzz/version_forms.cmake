# The readers of gateway versions, tags and addresses, against the regular expressions they replace.
# A dictionary of the forms' pieces leads the fuzzer to their edges.
add_executable(fuzz_version_forms
  ${CMAKE_CURRENT_SOURCE_DIR}/version_forms_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/sdk/common/version_forms.cpp)
target_include_directories(fuzz_version_forms PRIVATE ${PROJECT_SOURCE_DIR}/sdk)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fuzz_version_forms.args
     "-max_len=${KELO_FUZZ_TEXT_MAX_LEN} -dict=${CMAKE_CURRENT_SOURCE_DIR}/version_forms.dict\n")
