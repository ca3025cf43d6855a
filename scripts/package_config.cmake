# Read by cpack for each package it makes. A Debian package needs a real Maintainer, and its
# changelog is signed by the same one (cpack -D CPACK_PACKAGE_CONTACT=... may have given it).
if(CPACK_GENERATOR STREQUAL "DEB")
  if(CPACK_PACKAGE_CONTACT STREQUAL "")
    message(FATAL_ERROR "The Debian package needs its maintainer: configure with "
                        "-DISOVIEW_MAINTAINER=\"NAME <ADDRESS>\" (or give cpack -D CPACK_PACKAGE_CONTACT=...)")
  endif()
  set(changelog_maintainer "${CPACK_PACKAGE_CONTACT}")
  foreach(changelog IN LISTS CPACK_ISOVIEW_CHANGELOGS)
    configure_file(${CPACK_ISOVIEW_CHANGELOG_TEMPLATE} ${changelog} @ONLY)
    execute_process(COMMAND gzip -9nf ${changelog} RESULT_VARIABLE gzip_status)
    if(NOT gzip_status EQUAL 0)
      message(FATAL_ERROR "gzip ${changelog}: ${gzip_status}")
    endif()
  endforeach()
endif()
