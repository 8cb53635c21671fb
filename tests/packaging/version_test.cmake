# Fails unless every file that states the version states the one of
# project(VERSION): the top entry of debian/changelog, which names the Debian
# package's version, and the manual page's title line.
# Usage: cmake -DVERSION=X.Y.Z -DCHANGELOG=FILE -DMANUAL=FILE -P version_test.cmake
foreach(variable VERSION CHANGELOG MANUAL)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "set -D${variable}=...")
    endif()
endforeach()

# A changelog entry begins "SOURCE (VERSION) DISTRIBUTION; urgency=..."; the
# first line of the file is the newest entry. A native package has no Debian
# revision, so the version is the project's as it stands.
# file(READ), not file(STRINGS), which would escape the semicolon.
file(READ ${CHANGELOG} changelog)
string(REGEX MATCH "^[^\n]*" top "${changelog}")
if(NOT top MATCHES "^mud-battle \\(([^)]*)\\) [a-z-]+; urgency=[a-z]+$")
    message(FATAL_ERROR "${CHANGELOG}: the first line is not a changelog entry of mud-battle: '${top}'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message(FATAL_ERROR "${CHANGELOG}: the newest entry is version ${CMAKE_MATCH_1}, "
        "project(VERSION) is ${VERSION}")
endif()

# .TH NAME SECTION DATE SOURCE MANUAL, the source being "mud\-battle VERSION".
file(STRINGS ${MANUAL} title REGEX "^\\.TH ")
if(NOT title MATCHES "^\\.TH [^ ]+ 6 [^ ]+ \"mud\\\\-battle ([^\"]*)\"")
    message(FATAL_ERROR "${MANUAL}: no .TH line naming \"mud\\-battle VERSION\": '${title}'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message(FATAL_ERROR "${MANUAL}: the title line names version ${CMAKE_MATCH_1}, "
        "project(VERSION) is ${VERSION}")
endif()
message(STATUS "debian/changelog and the manual page both state version ${VERSION}")
