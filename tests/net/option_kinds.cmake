# Compiles option_kind_cases.cpp once per case: case 0 must compile, every
# other case must fail on the option check.
#   cmake -DCXX=<compiler> -DSRC=<src folder> -DCASES=<file> -DLAST=<last case> -P option_kinds.cmake
foreach(n RANGE 0 ${LAST})
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -I${SRC} -DCASE=${n} ${CASES}
    RESULT_VARIABLE failed
    ERROR_VARIABLE out)
  if(n EQUAL 0)
    if(failed)
      message(FATAL_ERROR "the calls that must compile do not:\n${out}")
    endif()
  elseif(NOT failed)
    message(FATAL_ERROR "case ${n} compiles, though its argument is of another kind than the option's")
  elseif(NOT out MATCHES "libcurl_reads_another_kind_for_this_option")
    message(FATAL_ERROR "case ${n} fails for another reason:\n${out}")
  endif()
endforeach()
