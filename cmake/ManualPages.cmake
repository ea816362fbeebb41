# Writes the pages of the CHM manual into OUT_DIR in GBK, the code page that
# the project file's language (0x804, Chinese PRC) tells the CHM viewers to
# read them in; the sources stay UTF-8 for the installed HTML manual.
#   cmake -DSOURCE_DIR=... -DOUT_DIR=... -DICONV=... -P ManualPages.cmake
file(MAKE_DIRECTORY ${OUT_DIR})
file(GLOB pages ${SOURCE_DIR}/*.html ${SOURCE_DIR}/*.hhc ${SOURCE_DIR}/*.hhp)
foreach(page IN LISTS pages)
  get_filename_component(name ${page} NAME)
  file(READ ${page} text)
  string(REPLACE "<meta charset=\"utf-8\">" "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">"
         text "${text}")
  string(REPLACE "charset=utf-8" "charset=gbk" text "${text}")
  # The compiled file's own name stays UTF-8: it is a name in the file system.
  string(REGEX REPLACE "Compiled file=[^\r\n]*" "Compiled file=manual.chm" text "${text}")
  file(WRITE ${OUT_DIR}/${name}.utf-8 "${text}")
  execute_process(COMMAND ${ICONV} -f UTF-8 -t GBK ${OUT_DIR}/${name}.utf-8
                  OUTPUT_FILE ${OUT_DIR}/${name} RESULT_VARIABLE failed)
  file(REMOVE ${OUT_DIR}/${name}.utf-8)
  if(failed)
    message(FATAL_ERROR "${name}: a character that GBK cannot hold")
  endif()
endforeach()
