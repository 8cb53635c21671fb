# Writes the game's systemd units for one install prefix: each names the
# installed programs and page under that prefix. Included at configure time,
# for the build tree's own units (which the tests read), and again by
# `cmake --install`, with the prefix then in force (--prefix or the
# configured one), so that the installed units always name the programs
# installed beside them.
#
# mud_battle_write_units(PREFIX OUTPUT_DIR) expects, from the configure step:
# MUD_BATTLE_UNIT_SOURCE_DIR, the relative (or absolute) install folders
# MUD_BATTLE_LIBEXECDIR and MUD_BATTLE_DATADIR, and
# MUD_BATTLE_WEBSOCKETD, MUD_BATTLE_WEB_MAX_GAMES, MUD_BATTLE_WEB_TASKS_MAX,
# and the games' limits MUD_BATTLE_IDLE_LIMIT, MUD_BATTLE_RUN_LIMIT and
# MUD_BATTLE_RUNTIME_MAX.

# An install folder as a full path under PREFIX (an absolute one stays).
function(mud_battle_full_path prefix folder result)
    if(IS_ABSOLUTE "${folder}")
        set(${result} "${folder}" PARENT_SCOPE)
    else()
        set(${result} "${prefix}/${folder}" PARENT_SCOPE)
    endif()
endfunction()

function(mud_battle_write_units prefix output_dir)
    mud_battle_full_path("${prefix}" "${MUD_BATTLE_LIBEXECDIR}" libexec_dir)
    mud_battle_full_path("${prefix}" "${MUD_BATTLE_DATADIR}" data_dir)
    # The names the templates use.
    set(MUD_BATTLE_SERVED_GAME "${libexec_dir}/mud-battle/mud-battle-telnet")
    set(MUD_BATTLE_WEB_PAGE_DIR "${data_dir}/mud-battle/web")
    set(source "${MUD_BATTLE_UNIT_SOURCE_DIR}")
    configure_file("${source}/mud-battle@.service.in" "${output_dir}/mud-battle@.service" @ONLY)
    configure_file("${source}/mud-battle-web.service.in" "${output_dir}/mud-battle-web.service" @ONLY)
    configure_file("${source}/mud-battle.socket" "${output_dir}/mud-battle.socket" COPYONLY)
endfunction()

# Where `cmake --install` puts the units: MUD_BATTLE_SYSTEMD_UNIT_DIR under
# the prefix when it is relative. An absolute one is a package's layout
# (Debian's /lib/systemd/system) and is used only under DESTDIR, where the
# package's tree is put together; without DESTDIR the units go under the
# prefix, so that an install writes nothing outside the prefix it was given,
# whatever folder an earlier configure left in the cache.
function(mud_battle_unit_destination prefix unit_dir result)
    if(NOT IS_ABSOLUTE "${unit_dir}")
        set(${result} "${prefix}/${unit_dir}" PARENT_SCOPE)
    elseif(NOT "$ENV{DESTDIR}" STREQUAL "")
        set(${result} "${unit_dir}" PARENT_SCOPE)
    else()
        message(STATUS "MUD_BATTLE_SYSTEMD_UNIT_DIR=${unit_dir} is used under DESTDIR only; "
                       "the units go to ${prefix}/lib/systemd/system")
        set(${result} "${prefix}/lib/systemd/system" PARENT_SCOPE)
    endif()
endfunction()
