# pixbake_add_packets: one build step per image, so that Make and Ninja
# convert a game's sprites in parallel and, on the next build, only those that
# changed.
#
#   pixbake_add_packets(<target> IMAGES a.png b.bmp ...
#                       [FIRST_NUMBER n | NUMBERS n1 n2 ...]
#                       [OUTPUT_DIR dir] [ALPHA_THRESHOLD t] [DITHER])
#
# Each image becomes one packet, named as pixbake names it: the image's file
# name up to its last "." followed by "tsa" (hero.png -> hero.tsa,
# title.big.bmp -> title.big.tsa), or with ".tsa" appended when the name has no
# "." (old.art/sprite -> old.art/sprite.tsa). The packets go beside their
# images, or into OUTPUT_DIR when it is given (made when CMake runs, if it is
# not there). Two images that would make one packet (a.bmp and a.BMP, in this
# call or another) stop CMake at the call.
#
# Relative image paths are taken from CMAKE_CURRENT_SOURCE_DIR, a relative
# OUTPUT_DIR from CMAKE_CURRENT_BINARY_DIR. Each image must be there when CMake
# runs, or be the OUTPUT of an add_custom_command made before the call.
#
# Packet numbers follow the order of IMAGES: FIRST_NUMBER, FIRST_NUMBER + 1, ...
# (0, 1, ... when neither FIRST_NUMBER nor NUMBERS is given; past 2147483647
# the count goes on at -2147483648, as with `pixbake -i`), or one of NUMBERS
# per image. A number is a signed 32-bit decimal with an optional sign, or
# hexadecimal after $, x, X, 0x or 0X taken as a 32-bit pattern (0xFFFFFFFF is
# -1), the same texts the command line takes; a bad one stops CMake at the
# call. ALPHA_THRESHOLD and DITHER become pixbake's --alpha-threshold and
# --dither.
#
# <target> is a custom target that depends on all the packets. It is not part
# of the "all" target: make what uses the packets depend on it, e.g.
# add_dependencies(game <target>). The packets' paths, in IMAGES order, are in
# the variable <target>_PACKETS and in the target's property PIXBAKE_PACKETS.
#
# A packet is made again when its image changes, when pixbake changes, and
# when its command changes (another number, threshold, folder or option).

# Packet numbers as pixbake reads them (see above), as a decimal in `out_var`.
# This repeats pixbake's own rule (ParseNumberStrict, platform/numbers.cpp),
# as CMake checks the calls before any pixbake is there to ask: a change to
# one is a change to both. The "rules" case of tests/cmake_package_test.sh
# gives both one table of texts and compares what they make of it.
function(_pixbake_parse_number target text out_var)
  if(text MATCHES "^ *(\\$|[xX]|0[xX])0*([0-9a-fA-F]+)$")
    string(LENGTH "${CMAKE_MATCH_2}" digits)
    if(digits LESS_EQUAL 8)
      math(EXPR value "0x${CMAKE_MATCH_2}")
      if(value GREATER 2147483647)
        math(EXPR value "${value} - 4294967296")
      endif()
      set(${out_var} ${value} PARENT_SCOPE)
      return()
    endif()
  elseif(text MATCHES "^ *([+-]?)0*([0-9]+)$")
    string(LENGTH "${CMAKE_MATCH_2}" digits)
    if(digits LESS_EQUAL 10)
      math(EXPR value "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      if(value GREATER_EQUAL -2147483648 AND value LESS_EQUAL 2147483647)
        set(${out_var} ${value} PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  message(FATAL_ERROR "pixbake_add_packets(${target}): '${text}' is not a packet number "
    "(a signed 32-bit decimal, or hexadecimal after 0x or $)")
endfunction()

# The packet's file name for an image's file name: up to the last "." then
# "tsa"; with no "." at all, ".tsa" appended. This repeats pixbake's rule
# (ReplaceExtension, platform/file_names.cpp, with kPacketExtension): a change
# to one is a change to both, and the "rules" case of
# tests/cmake_package_test.sh compares the two on one table of paths.
function(_pixbake_packet_file_name image_name out_var)
  string(FIND "${image_name}" "." dot REVERSE)
  if(dot EQUAL -1)
    set(${out_var} "${image_name}.tsa" PARENT_SCOPE)
  else()
    string(SUBSTRING "${image_name}" 0 ${dot} stem)
    set(${out_var} "${stem}.tsa" PARENT_SCOPE)
  endif()
endfunction()

# Writes `content` to `file` only when it differs from what is there, so the
# file's time changes exactly when its content does.
function(_pixbake_write_if_changed file content)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${file}" "${content}")
  endif()
endfunction()

# A path as the host's file system tells files apart: where names ignore case,
# names that differ only in case are one file.
function(_pixbake_file_key path out_var)
  if(CMAKE_HOST_WIN32 OR CMAKE_HOST_APPLE)
    string(TOLOWER "${path}" path)
  endif()
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

# Two images that would make one packet are refused, within a call and across
# calls (where two build steps would race for the file).
function(_pixbake_claim_packet target packet image)
  _pixbake_file_key("${packet}" key)
  get_property(owner GLOBAL PROPERTY "_pixbake_packet ${key}")
  if(owner)
    message(FATAL_ERROR "pixbake_add_packets(${target}): ${image} would make the packet ${packet}, "
      "which ${owner} makes already")
  endif()
  set_property(GLOBAL PROPERTY "_pixbake_packet ${key}" "${image} (${target})")
endfunction()

function(pixbake_add_packets target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DITHER" "FIRST_NUMBER;OUTPUT_DIR;ALPHA_THRESHOLD"
    "IMAGES;NUMBERS")
  set(call "pixbake_add_packets(${target})")
  if(TARGET ${target})
    message(FATAL_ERROR "${call}: a target named ${target} exists already")
  endif()
  if(DEFINED arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${call}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(keyword IN ITEMS IMAGES FIRST_NUMBER OUTPUT_DIR ALPHA_THRESHOLD)
    if(keyword IN_LIST arg_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "${call}: ${keyword} needs a value")
    endif()
  endforeach()
  if(NOT DEFINED arg_IMAGES)
    message(FATAL_ERROR "${call}: IMAGES names no image")
  endif()
  list(LENGTH arg_IMAGES image_count)

  # One number per image.
  set(numbers_given FALSE)
  if(DEFINED arg_NUMBERS OR "NUMBERS" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(numbers_given TRUE)
  endif()
  if(numbers_given AND DEFINED arg_FIRST_NUMBER)
    message(FATAL_ERROR "${call}: give FIRST_NUMBER or NUMBERS, not both")
  endif()
  set(numbers "")
  if(numbers_given)
    list(LENGTH arg_NUMBERS number_count)
    if(NOT number_count EQUAL image_count)
      message(FATAL_ERROR "${call}: ${image_count} IMAGES but ${number_count} NUMBERS; "
        "give one number per image")
    endif()
    foreach(text IN LISTS arg_NUMBERS)
      _pixbake_parse_number(${target} "${text}" number)
      list(APPEND numbers ${number})
    endforeach()
  else()
    set(first 0)
    if(DEFINED arg_FIRST_NUMBER)
      _pixbake_parse_number(${target} "${arg_FIRST_NUMBER}" first)
    endif()
    math(EXPR last "${image_count} - 1")
    foreach(i RANGE ${last})
      math(EXPR number "(${first} + ${i} + 2147483648) % 4294967296 - 2147483648")
      list(APPEND numbers ${number})
    endforeach()
  endif()

  # The options every packet of the call is made with.
  set(options "")
  if(DEFINED arg_ALPHA_THRESHOLD)
    list(APPEND options --alpha-threshold "${arg_ALPHA_THRESHOLD}")
  endif()
  if(arg_DITHER)
    list(APPEND options --dither)
  endif()
  if(DEFINED arg_OUTPUT_DIR)
    cmake_path(SET output_dir "${arg_OUTPUT_DIR}")
    cmake_path(ABSOLUTE_PATH output_dir BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
    # The folder without a trailing "/" ("/" and "C:/" stay as they are).
    string(REGEX REPLACE "([^/:])/+$" "\\1" output_dir "${output_dir}")
    list(APPEND options --output-dir "${output_dir}")
  endif()

  # Where each packet goes; every image is checked before any step is added.
  set(images "")
  set(packets "")
  foreach(given IN LISTS arg_IMAGES)
    cmake_path(SET image "${given}")
    cmake_path(ABSOLUTE_PATH image BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    cmake_path(GET image FILENAME image_name)
    if(image_name STREQUAL "" OR IS_DIRECTORY "${image}")
      message(FATAL_ERROR "${call}: ${given} names a folder, not an image")
    endif()
    # A misspelt keyword after IMAGES reads as one more image: a missing one
    # stops CMake here rather than the build later.
    get_source_file_property(generated "${image}" GENERATED)
    if(NOT EXISTS "${image}" AND NOT generated)
      message(FATAL_ERROR "${call}: there is no image ${image} (an image that the build makes "
        "must be the OUTPUT of an add_custom_command before this call)")
    endif()
    _pixbake_packet_file_name("${image_name}" packet_name)
    if(DEFINED arg_OUTPUT_DIR)
      set(packet_dir "${output_dir}")
    else()
      cmake_path(GET image PARENT_PATH packet_dir)
    endif()
    cmake_path(APPEND packet_dir "${packet_name}" OUTPUT_VARIABLE packet)
    _pixbake_file_key("${packet}" packet_key)
    _pixbake_file_key("${image}" image_key)
    if(packet_key STREQUAL image_key)
      message(FATAL_ERROR "${call}: ${given} would be replaced by its own packet")
    endif()
    _pixbake_claim_packet(${target} "${packet}" "${given}")
    list(APPEND images "${image}")
    list(APPEND packets "${packet}")
  endforeach()

  if(DEFINED arg_OUTPUT_DIR)
    file(MAKE_DIRECTORY "${output_dir}")
  endif()
  # Make and Ninja builds run a step again when its command changes; for
  # generators that judge by file times alone, each packet's command is also
  # kept in a file that is written only when the command changes.
  set(commands_dir "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.pixbake")
  math(EXPR last "${image_count} - 1")
  foreach(i RANGE ${last})
    list(GET images ${i} image)
    list(GET packets ${i} packet)
    list(GET numbers ${i} number)
    cmake_path(GET image FILENAME image_name)
    set(arguments ${options} -n "${image}" ${number})
    string(MD5 packet_key "${packet}")
    set(command_file "${commands_dir}/${packet_key}.txt")
    string(REPLACE ";" "\n" lines "pixbake;${arguments}")
    _pixbake_write_if_changed("${command_file}" "${packet}\n${lines}\n")
    add_custom_command(OUTPUT "${packet}"
      COMMAND pixbake::pixbake ${arguments}
      DEPENDS "${image}" pixbake::pixbake "${command_file}"
      COMMENT "Converting ${image_name} into packet ${number}"
      VERBATIM)
  endforeach()

  add_custom_target(${target} DEPENDS ${packets})
  set_property(TARGET ${target} PROPERTY PIXBAKE_PACKETS "${packets}")
  set(${target}_PACKETS "${packets}" PARENT_SCOPE)
endfunction()
