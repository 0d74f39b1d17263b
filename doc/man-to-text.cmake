# The manual page as plain text for the Windows package: formatted by groff
# without overstriking, with the CR LF line ends of a Windows text file.
#   cmake -DGROFF=groff -DIN=doc/talvorn.1 -DOUT=talvorn.txt -P doc/man-to-text.cmake
execute_process(COMMAND ${GROFF} -t -man -Tascii -P-cbou ${IN}
                OUTPUT_VARIABLE text RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "groff could not format ${IN}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
