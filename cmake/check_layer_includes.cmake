# Fails when one of FILES includes a header it must not: the pure layer of
# the API (request to answer, no socket) may not include Asio or the socket
# side's own headers. Run by the build whenever one of FILES changes:
#   cmake -DFILES="a;b" -DFORBIDDEN="regex" -DSTAMP=file -P check_layer_includes.cmake
set(failed "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "${FORBIDDEN}")
      string(APPEND failed "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "the socket-free layer includes what it must not:${failed}")
endif()
file(TOUCH "${STAMP}")
