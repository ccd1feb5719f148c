# cmake -DPACK=<vornide-pack> [-DEMULATOR=<wine wrapper>] -DGAME=<game folder> -DWORK=<scratch> -P make_game.cmake
# The unload tests' game folder: a file only on disk, a file on disk that the package replaces, and the package.
file(REMOVE_RECURSE "${WORK}" "${GAME}/data")
file(REMOVE "${GAME}/Quillmere_cn.bin")
file(MAKE_DIRECTORY "${WORK}/data" "${GAME}/data")
# 64 KiB of lines of eight bytes, each its own offset in seven hexadecimal digits: a misplaced read shows.
set(lines "")
foreach(offset RANGE 0 65528 8)
  math(EXPR digits "${offset} + 0x10000000" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${digits}" 3 7 digits)
  string(APPEND lines "${digits}\n")
endforeach()
file(WRITE "${GAME}/data/disk.bin" "${lines}")
file(WRITE "${GAME}/data/packaged.txt" "the game's own file on disk\n")
file(WRITE "${WORK}/data/packaged.txt" "the translated file from the package\n")
execute_process(COMMAND ${EMULATOR} "${PACK}" pack --library "${GAME}/Vornide.dll" --input "${WORK}"
                        --output "${GAME}/Quillmere_cn.bin"
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "vornide-pack failed (${code}):\n${out}${err}")
endif()
