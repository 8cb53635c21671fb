# Run by CPack on the staged install, after its plain strip and before packing:
# takes out the sections that a plain strip leaves and a game never needs, as
# Debian's own packaging tools do; the telnet filter beside the game too.
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/games/mud-battle"
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/libexec/mud-battle/mud-battle-telnet")
if(NOT binaries)
    message(FATAL_ERROR "no games/mud-battle under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(binary IN LISTS binaries)
    execute_process(
        COMMAND ${CPACK_MUD_BATTLE_STRIP} --remove-section=.comment --remove-section=.note ${binary}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
