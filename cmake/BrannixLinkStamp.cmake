# cmake -DFILES=list -DSTAMP=stamp -P BrannixLinkStamp.cmake: writes into
# STAMP the inode, size, modification and change time of every file
# FILES lists (one a line), and leaves STAMP as it was when none changed
# (cmake/BrannixStaticLink.cmake says why).
file(STRINGS ${FILES} files)
execute_process(COMMAND stat -L --format "%n %i %s %Y %Z" ${files}
  OUTPUT_VARIABLE now ERROR_VARIABLE error RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "a file of the static link is gone (reconfigure to find them again):\n${error}")
endif()
if(EXISTS ${STAMP})
  file(READ ${STAMP} before)
  if(before STREQUAL now)
    return()
  endif()
endif()
file(WRITE ${STAMP} "${now}")
