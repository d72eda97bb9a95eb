# pixbake_add_packets: one build step per image, so that Make and Ninja
# convert a game's sprites in parallel and, on the next build, only those that
# changed.
#
#   pixbake_add_packets(<target> IMAGES a.png b.bmp ...
#                       [FIRST_NUMBER n | NUMBERS n1 n2 ...]
#                       [OUTPUT_DIR dir] [ALPHA_THRESHOLD t] [DITHER]
#                       [FRAMES WxH [FRAME_MARGIN m] [FRAME_SPACING s]])
#
# Each image becomes one packet, named as pixbake names it: the image's file
# name up to its last "." followed by "tsa" (hero.png -> hero.tsa,
# title.big.bmp -> title.big.tsa), or with ".tsa" appended when the name has no
# "." (old.art/sprite -> old.art/sprite.tsa).
#
# The packets go into the build tree, never beside the art, so that cleaning
# the build removes them and the source folder holds only what was written by
# hand. An image under CMAKE_CURRENT_SOURCE_DIR gives its packet the same
# place under CMAKE_CURRENT_BINARY_DIR (art/hero.png -> <build>/art/hero.tsa,
# so that two images of one name in two folders make two packets); an image
# that is in the build tree already (one the build makes, or any image when
# the build folder is the source folder) gets its packet beside it; any
# other image's packet goes straight into CMAKE_CURRENT_BINARY_DIR.
# OUTPUT_DIR puts every packet of the call into that one folder instead. The
# folders are made when CMake runs. Two images that would make one packet
# (a.bmp and a.BMP, in this call or another) stop CMake at the call.
#
# Relative image paths are taken from CMAKE_CURRENT_SOURCE_DIR, a relative
# OUTPUT_DIR from CMAKE_CURRENT_BINARY_DIR. Each image must be there when CMake
# runs, or be the OUTPUT of an add_custom_command made before the call.
#
# FRAMES WxH cuts every image of the call into frames of W by H pixels, as
# pixbake's --frames does: FRAME_MARGIN pixels are skipped around the sheet's
# edge and FRAME_SPACING pixels between frames, and the frames are taken left
# to right, top to bottom, as many as fit whole. Frame k of hero.png is the
# packet hero-k.tsa, k with as many digits as the last frame's (hero-00 ...
# hero-15 for 16 frames). CMake reads each image's size from its header to
# know the frames, so these images must be there when CMake runs, and a
# change to one runs CMake again before the build (a new size gives a new list
# of frames). An image that holds no whole frame stops CMake at the call. Each
# image is still one build step, which makes all its frames.
#
# Packet numbers follow the order of IMAGES: FIRST_NUMBER, FIRST_NUMBER + 1, ...
# (0, 1, ... when neither FIRST_NUMBER nor NUMBERS is given; past 2147483647
# the count goes on at -2147483648, as with `pixbake -i`), or one of NUMBERS
# per image. With FRAMES, an image's frames take its number and those after
# it, and with FIRST_NUMBER the next image goes on after the last frame of the
# one before. A number is a signed 32-bit decimal with an optional sign, or
# hexadecimal after $, x, X, 0x or 0X taken as a 32-bit pattern (0xFFFFFFFF is
# -1), the same texts the command line takes. ALPHA_THRESHOLD and DITHER
# become pixbake's --alpha-threshold and --dither.
#
# Every argument is checked when CMake runs, and a wrong one stops CMake with a
# message that names the call: a keyword that is not one of the above (also
# where it would otherwise read as one more image or number), a bad number,
# an ALPHA_THRESHOLD other than a whole number from 1 to 255, a FRAMES other
# than WxH of whole numbers from 1, a FRAME_MARGIN or FRAME_SPACING other than
# a whole number (or either without FRAMES).
#
# <target> is a custom target that depends on all the packets. It is not part
# of the "all" target: make what uses the packets depend on it, e.g.
# add_dependencies(game <target>). The packets' paths, in IMAGES order (and
# each image's frames in order), are in the variable <target>_PACKETS and in
# the target's property PIXBAKE_PACKETS.
#
# A packet is made again when its image changes, when pixbake changes, and
# when its command changes (another number, threshold, folder or option).
#
#   pixbake_add_packet_header(<target> HEADER sprites.h PACKETS a.tsa[:W] ...)
#
# Embeds packets in a program with `tsatool carray --extern --output`: the
# header (HEADER names a .h file) declares the packets' arrays and #defines their numbers and sizes,
# the .c file of the same name beside it (sprites.c) holds their bytes, so that
# a program whose several files include the header has each packet's bytes
# once. <target> is a program or library this project compiles, made before
# the call in the same folder: the .c becomes one of its sources, the header's
# folder one of its include folders (for a library, also one of those of what
# links it). A relative HEADER is taken from CMAKE_CURRENT_BINARY_DIR, as are
# relative PACKETS, which are usually ${<packets' target>_PACKETS}; a packet may
# carry its width as tsatool takes it (sky.tsa:320). <target> depends on the
# targets of pixbake_add_packets that make the packets, and both files are
# made again when a packet, tsatool or the command changes.

# Packet numbers as pixbake reads them (see above), as a decimal in `out_var`,
# or "" when the text is no packet number.
# This repeats pixbake's own rule (ParseNumberStrict, platform/numbers.cpp),
# as CMake checks the calls before any pixbake is there to ask: a change to
# one is a change to both. The "rules" case of tests/cmake_package_test.sh
# gives both one table of texts and compares what they make of it.
function(_pixbake_read_number text out_var)
  set(${out_var} "" PARENT_SCOPE)
  if(text MATCHES "^ *(\\$|[xX]|0[xX])0*([0-9a-fA-F]+)$")
    string(LENGTH "${CMAKE_MATCH_2}" digits)
    if(digits LESS_EQUAL 8)
      math(EXPR value "0x${CMAKE_MATCH_2}")
      if(value GREATER 2147483647)
        math(EXPR value "${value} - 4294967296")
      endif()
      set(${out_var} ${value} PARENT_SCOPE)
    endif()
  elseif(text MATCHES "^ *([+-]?)0*([0-9]+)$")
    string(LENGTH "${CMAKE_MATCH_2}" digits)
    if(digits LESS_EQUAL 10)
      math(EXPR value "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      if(value GREATER_EQUAL -2147483648 AND value LESS_EQUAL 2147483647)
        set(${out_var} ${value} PARENT_SCOPE)
      endif()
    endif()
  endif()
endfunction()

# The same, stopping CMake at the call when the text is no number.
function(_pixbake_parse_number target text out_var)
  _pixbake_read_number("${text}" value)
  if(value STREQUAL "")
    message(FATAL_ERROR "pixbake_add_packets(${target}): '${text}' is not a packet number "
      "(a signed 32-bit decimal, or hexadecimal after 0x or $)")
  endif()
  set(${out_var} ${value} PARENT_SCOPE)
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
  set_property(GLOBAL PROPERTY "_pixbake_packet_target ${key}" ${target})
endfunction()


# A whole number of decimal digits only, as pixbake's options take them (at
# most 9 digits), in `out_var`; "" when the text is not one or is below `low`.
function(_pixbake_whole_number text low out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(LENGTH "${text}" digits)
  if(text MATCHES "^[0-9]+$" AND digits LESS_EQUAL 9)
    math(EXPR value "${text}")
    if(value GREATER_EQUAL low)
      set(${out_var} ${value} PARENT_SCOPE)
    endif()
  endif()
endfunction()

# What cmake_parse_arguments (into arg_...) found wrong in a call: words that
# no keyword takes, and any of the keywords named after `call` given
# without a value.
macro(_pixbake_check_arguments call)
  if(DEFINED arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${call}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(keyword IN ITEMS ${ARGN})
    if(keyword IN_LIST arg_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "${call}: ${keyword} needs a value")
    endif()
  endforeach()
endmacro()

# A word written as the keywords are (OUTPUTDIR, FRAME_MARGN) where an image,
# number or packet was looked for is taken for a misspelt keyword: after
# IMAGES, NUMBERS or PACKETS it would otherwise read as one more of those.
function(_pixbake_refuse_keyword call word)
  if(word MATCHES "^[A-Z][A-Z0-9]*(_[A-Z0-9]+)*$")
    message(FATAL_ERROR "${call}: unknown argument '${word}' (nor is there a file of that name)")
  endif()
endfunction()

# `count` bytes from byte `offset` of the hex text `hex`, read as a
# little-endian unsigned number.
function(_pixbake_little_endian hex offset count out_var)
  set(value 0)
  math(EXPR i "${count} - 1")
  while(i GREATER_EQUAL 0)
    math(EXPR at "(${offset} + ${i}) * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR value "${value} * 256 + 0x${byte}")
    math(EXPR i "${i} - 1")
  endwhile()
  set(${out_var} ${value} PARENT_SCOPE)
endfunction()

# An image's width and height from its header, as pixbake reads them: a PNG's
# IHDR (big-endian, from byte 16), a BMP's core header (12 bytes, unsigned
# 16-bit sizes) or info header (signed 32-bit sizes; a negative height is a
# top-down image of that many rows). Both are "" when the file is neither or
# its header cannot hold such an image.
function(_pixbake_image_size image width_var height_var)
  set(${width_var} "" PARENT_SCOPE)
  set(${height_var} "" PARENT_SCOPE)
  file(READ "${image}" hex LIMIT 26 HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex MATCHES "^89504e470d0a1a0a........49484452(........)(........)")
    math(EXPR width "0x${CMAKE_MATCH_1}")
    math(EXPR height "0x${CMAKE_MATCH_2}")
    if(width GREATER 2147483647 OR height GREATER 2147483647)
      return()
    endif()
  elseif(hex MATCHES "^424d" AND hex_length EQUAL 52)
    _pixbake_little_endian("${hex}" 14 4 header_size)
    if(header_size EQUAL 12)
      _pixbake_little_endian("${hex}" 18 2 width)
      _pixbake_little_endian("${hex}" 20 2 height)
    elseif(header_size GREATER_EQUAL 40)
      _pixbake_little_endian("${hex}" 18 4 width)
      _pixbake_little_endian("${hex}" 22 4 height)
      # A negative width is no image; INT_MIN rows have no top-down count.
      if(width GREATER 2147483647 OR height EQUAL 2147483648)
        return()
      endif()
      if(height GREATER 2147483648)
        math(EXPR height "4294967296 - ${height}")
      endif()
    else()
      return()
    endif()
  else()
    return()
  endif()
  set(${width_var} ${width} PARENT_SCOPE)
  set(${height_var} ${height} PARENT_SCOPE)
endfunction()

# How many whole frames of `frame` pixels fit along a side of `side` pixels,
# `margin` pixels kept free at both ends and `spacing` between frames.
function(_pixbake_frames_along side frame margin spacing out_var)
  math(EXPR count "(${side} - 2 * ${margin} + ${spacing}) / (${frame} + ${spacing})")
  if(count LESS 0)
    set(count 0)
  endif()
  set(${out_var} ${count} PARENT_SCOPE)
endfunction()

# The packet's file name of frame `index` of `count` made from an image's file
# name: the name up to its last "." (all of it when there is none), "-", the
# index with as many digits as the last one's, then ".tsa" (hero.png, 16
# frames -> hero-00.tsa ... hero-15.tsa). This repeats pixbake's rule for
# --frames, and the "rules" case of tests/cmake_package_test.sh compares the
# two.
function(_pixbake_frame_file_name image_name index count out_var)
  string(FIND "${image_name}" "." dot REVERSE)
  set(stem "${image_name}")
  if(NOT dot EQUAL -1)
    string(SUBSTRING "${image_name}" 0 ${dot} stem)
  endif()
  math(EXPR last "${count} - 1")
  string(LENGTH "${last}" width)
  string(LENGTH "${index}" digits)
  set(padded "${index}")
  while(digits LESS width)
    string(PREPEND padded "0")
    math(EXPR digits "${digits} + 1")
  endwhile()
  set(${out_var} "${stem}-${padded}.tsa" PARENT_SCOPE)
endfunction()

# The paths in `folder` of the `count` frames' packets of an image's file
# name, in frame order.
function(_pixbake_frame_packets folder image_name count out_var)
  set(packets "")
  math(EXPR last "${count} - 1")
  foreach(k RANGE ${last})
    _pixbake_frame_file_name("${image_name}" ${k} ${count} packet_name)
    cmake_path(APPEND folder "${packet_name}" OUTPUT_VARIABLE packet)
    list(APPEND packets "${packet}")
  endforeach()
  set(${out_var} "${packets}" PARENT_SCOPE)
endfunction()

# The folder of an image's packets when OUTPUT_DIR is not given: the build
# tree's counterpart of the image's folder (see the head of this file).
function(_pixbake_default_packet_dir image out_var)
  cmake_path(GET image PARENT_PATH image_dir)
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${image}" NORMALIZE in_build)
  cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR "${image}" NORMALIZE in_source)
  if(in_build)
    set(dir "${image_dir}")
  elseif(in_source)
    cmake_path(RELATIVE_PATH image_dir BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    cmake_path(APPEND CMAKE_CURRENT_BINARY_DIR "${relative}" OUTPUT_VARIABLE dir)
  else()
    set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  # The folder without a trailing "/" ("/" and "C:/" stay as they are).
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "([^/:])/+$" "\\1" dir "${dir}")
  set(${out_var} "${dir}" PARENT_SCOPE)
endfunction()

# Keeps a step's command in `file`, rewritten only when it changes: Make and
# Ninja run a step again when its command changes, generators that judge by
# file times alone do so through this file, on which the step depends.
function(_pixbake_keep_command file outputs command)
  string(REPLACE ";" "\n" outputs "${outputs}")
  string(REPLACE ";" "\n" lines "${command}")
  _pixbake_write_if_changed("${file}" "${outputs}\n${lines}\n")
endfunction()

function(pixbake_add_packets target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DITHER"
    "FIRST_NUMBER;OUTPUT_DIR;ALPHA_THRESHOLD;FRAMES;FRAME_MARGIN;FRAME_SPACING" "IMAGES;NUMBERS")
  set(call "pixbake_add_packets(${target})")
  if(TARGET ${target})
    message(FATAL_ERROR "${call}: a target named ${target} exists already")
  endif()
  _pixbake_check_arguments("${call}" IMAGES FIRST_NUMBER OUTPUT_DIR ALPHA_THRESHOLD FRAMES FRAME_MARGIN
    FRAME_SPACING)
  if(NOT DEFINED arg_IMAGES)
    message(FATAL_ERROR "${call}: IMAGES names no image")
  endif()
  # The images, absolute. A misspelt keyword after IMAGES reads as one more
  # image: one that is not there stops CMake here as the keyword it looks like.
  set(images "")
  foreach(given IN LISTS arg_IMAGES)
    cmake_path(SET image "${given}")
    cmake_path(ABSOLUTE_PATH image BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    get_source_file_property(generated "${image}" GENERATED)
    if(NOT EXISTS "${image}" AND NOT generated)
      _pixbake_refuse_keyword("${call}" "${given}")
    endif()
    list(APPEND images "${image}")
  endforeach()
  list(LENGTH images image_count)

  # One first number per image, or the first of all.
  set(numbers_given FALSE)
  if(DEFINED arg_NUMBERS OR "NUMBERS" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(numbers_given TRUE)
  endif()
  if(numbers_given AND DEFINED arg_FIRST_NUMBER)
    message(FATAL_ERROR "${call}: give FIRST_NUMBER or NUMBERS, not both")
  endif()
  set(numbers "")
  if(numbers_given)
    foreach(text IN LISTS arg_NUMBERS)
      _pixbake_read_number("${text}" number)
      if(number STREQUAL "")
        _pixbake_refuse_keyword("${call}" "${text}")
      endif()
    endforeach()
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
  endif()

  # The options every packet of the call is made with.
  set(options "")
  if(DEFINED arg_ALPHA_THRESHOLD)
    _pixbake_whole_number("${arg_ALPHA_THRESHOLD}" 1 threshold)
    if(threshold STREQUAL "" OR threshold GREATER 255)
      message(FATAL_ERROR "${call}: ALPHA_THRESHOLD '${arg_ALPHA_THRESHOLD}' is not a whole number "
        "from 1 to 255")
    endif()
    list(APPEND options --alpha-threshold ${threshold})
  endif()
  if(arg_DITHER)
    list(APPEND options --dither)
  endif()
  set(framed FALSE)
  if(DEFINED arg_FRAMES)
    set(framed TRUE)
    set(frame_width "")
    if(arg_FRAMES MATCHES "^([0-9]+)[xX]([0-9]+)$")
      _pixbake_whole_number("${CMAKE_MATCH_1}" 1 frame_width)
      _pixbake_whole_number("${CMAKE_MATCH_2}" 1 frame_height)
    endif()
    if(frame_width STREQUAL "" OR frame_height STREQUAL "")
      message(FATAL_ERROR "${call}: FRAMES '${arg_FRAMES}' is not WxH, a frame's width and height "
        "in whole pixels (such as 16x16)")
    endif()
    list(APPEND options --frames ${frame_width}x${frame_height})
  endif()
  foreach(keyword IN ITEMS FRAME_MARGIN FRAME_SPACING)
    set(${keyword} 0)
    if(DEFINED arg_${keyword})
      if(NOT framed)
        message(FATAL_ERROR "${call}: ${keyword} needs FRAMES")
      endif()
      _pixbake_whole_number("${arg_${keyword}}" 0 ${keyword})
      if(${keyword} STREQUAL "")
        message(FATAL_ERROR "${call}: ${keyword} '${arg_${keyword}}' is not a whole number of pixels")
      endif()
      string(TOLOWER "--${keyword}" option)
      string(REPLACE "_" "-" option "${option}")
      list(APPEND options ${option} ${${keyword}})
    endif()
  endforeach()
  if(DEFINED arg_OUTPUT_DIR)
    cmake_path(SET output_dir "${arg_OUTPUT_DIR}")
    cmake_path(ABSOLUTE_PATH output_dir BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
    # The folder without a trailing "/" ("/" and "C:/" stay as they are).
    string(REGEX REPLACE "([^/:])/+$" "\\1" output_dir "${output_dir}")
  endif()

  # Each image's packets: one, or with FRAMES as many as its size holds, which
  # CMake reads from its header now and again whenever the image changes.
  # Every image is checked before any step is added.
  set(packets "")
  set(packet_dirs "")
  set(first_numbers "")
  set(frame_counts "")
  set(next_number ${first})
  math(EXPR last "${image_count} - 1")
  foreach(i RANGE ${last})
    list(GET images ${i} image)
    list(GET arg_IMAGES ${i} given)
    cmake_path(GET image FILENAME image_name)
    if(image_name STREQUAL "" OR IS_DIRECTORY "${image}")
      message(FATAL_ERROR "${call}: ${given} names a folder, not an image")
    endif()
    get_source_file_property(generated "${image}" GENERATED)
    if(NOT EXISTS "${image}" AND NOT generated)
      message(FATAL_ERROR "${call}: there is no image ${image} (an image that the build makes "
        "must be the OUTPUT of an add_custom_command before this call)")
    endif()
    if(DEFINED arg_OUTPUT_DIR)
      set(packet_dir "${output_dir}")
    else()
      _pixbake_default_packet_dir("${image}" packet_dir)
    endif()
    set(frame_count 1)
    set(image_packets "")
    if(framed)
      if(NOT EXISTS "${image}")
        message(FATAL_ERROR "${call}: FRAMES needs the size of ${given} when CMake runs, but the "
          "build makes that image")
      endif()
      _pixbake_image_size("${image}" width height)
      if(width STREQUAL "")
        message(FATAL_ERROR "${call}: FRAMES needs the size of ${given}, which is not a BMP or PNG "
          "image whose header CMake can read")
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${image}")
      _pixbake_frames_along(${width} ${frame_width} ${FRAME_MARGIN} ${FRAME_SPACING} columns)
      _pixbake_frames_along(${height} ${frame_height} ${FRAME_MARGIN} ${FRAME_SPACING} rows)
      math(EXPR frame_count "${columns} * ${rows}")
      if(frame_count EQUAL 0)
        message(FATAL_ERROR "${call}: ${given} (${width}x${height}) holds no whole "
          "${frame_width}x${frame_height} frame (margin ${FRAME_MARGIN}, spacing ${FRAME_SPACING})")
      endif()
      _pixbake_frame_packets("${packet_dir}" "${image_name}" ${frame_count} frame_packets)
      list(APPEND image_packets ${frame_packets})
    else()
      _pixbake_packet_file_name("${image_name}" packet_name)
      cmake_path(APPEND packet_dir "${packet_name}" OUTPUT_VARIABLE image_packets)
    endif()
    _pixbake_file_key("${image}" image_key)
    foreach(packet IN LISTS image_packets)
      _pixbake_file_key("${packet}" packet_key)
      if(packet_key STREQUAL image_key)
        message(FATAL_ERROR "${call}: ${given} would be replaced by its own packet")
      endif()
      _pixbake_claim_packet(${target} "${packet}" "${given}")
    endforeach()
    if(numbers_given)
      list(GET numbers ${i} number)
    else()
      set(number ${next_number})
    endif()
    math(EXPR next_number "(${number} + ${frame_count} + 2147483648) % 4294967296 - 2147483648")
    list(APPEND packets ${image_packets})
    list(APPEND packet_dirs "${packet_dir}")
    list(APPEND first_numbers ${number})
    list(APPEND frame_counts ${frame_count})
  endforeach()

  # Make and Ninja run a step again when its command changes; for
  # generators that judge by file times alone, each step's command is also
  # kept in a file that is written only when the command changes.
  set(commands_dir "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.pixbake")
  set(start 0)
  foreach(i RANGE ${last})
    list(GET images ${i} image)
    list(GET packet_dirs ${i} packet_dir)
    list(GET first_numbers ${i} number)
    list(GET frame_counts ${i} frame_count)
    cmake_path(GET image FILENAME image_name)
    list(SUBLIST packets ${start} ${frame_count} outputs)
    math(EXPR start "${start} + ${frame_count}")
    file(MAKE_DIRECTORY "${packet_dir}")
    set(arguments ${options} --output-dir "${packet_dir}" -n "${image}" ${number})
    list(GET outputs 0 first_packet)
    string(MD5 packet_key "${first_packet}")
    set(command_file "${commands_dir}/${packet_key}.txt")
    _pixbake_keep_command("${command_file}" "${outputs}" "pixbake;${arguments}")
    if(framed)
      math(EXPR last_number "(${number} + ${frame_count} + 2147483647) % 4294967296 - 2147483648")
      if(frame_count EQUAL 1)
        set(comment "Converting ${image_name} into 1 frame, packet ${number}")
      else()
        set(comment "Converting ${image_name} into ${frame_count} frames, packets ${number} to ${last_number}")
      endif()
    else()
      set(comment "Converting ${image_name} into packet ${number}")
    endif()
    add_custom_command(OUTPUT ${outputs}
      COMMAND pixbake::pixbake ${arguments}
      DEPENDS "${image}" pixbake::pixbake "${command_file}"
      COMMENT "${comment}"
      VERBATIM)
  endforeach()

  add_custom_target(${target} DEPENDS ${packets})
  set_property(TARGET ${target} PROPERTY PIXBAKE_PACKETS "${packets}")
  set(${target}_PACKETS "${packets}" PARENT_SCOPE)
endfunction()

function(pixbake_add_packet_header target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADER" "PACKETS")
  set(call "pixbake_add_packet_header(${target})")
  _pixbake_check_arguments("${call}" HEADER PACKETS)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "${call}: there is no target ${target} (make the program or library first)")
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    message(FATAL_ERROR "${call}: ${target} is not a program or library that this project compiles")
  endif()
  # The step that makes the files must be in the folder of the target that
  # compiles them, or CMake finds no rule for the .c.
  get_target_property(target_dir ${target} SOURCE_DIR)
  if(NOT target_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "${call}: call it in the folder that makes ${target} (${target_dir})")
  endif()
  if(NOT DEFINED arg_HEADER)
    message(FATAL_ERROR "${call}: HEADER names no header")
  endif()
  if(NOT DEFINED arg_PACKETS)
    message(FATAL_ERROR "${call}: PACKETS names no packet")
  endif()
  if(NOT arg_HEADER MATCHES "^(.*[^/\\\\])\\.h$")
    message(FATAL_ERROR "${call}: HEADER ${arg_HEADER} is not a .h file "
      "(its data goes into the .c file of the same name)")
  endif()
  cmake_path(SET header "${arg_HEADER}")
  cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
  cmake_path(REPLACE_EXTENSION header LAST_ONLY .c OUTPUT_VARIABLE source)
  cmake_path(GET header PARENT_PATH header_dir)
  foreach(file IN ITEMS "${header}" "${source}")
    _pixbake_file_key("${file}" key)
    get_property(owner GLOBAL PROPERTY "_pixbake_header ${key}")
    if(owner)
      message(FATAL_ERROR "${call}: ${file} is made by ${owner} already")
    endif()
    set_property(GLOBAL PROPERTY "_pixbake_header ${key}" "${call}")
  endforeach()

  # The packets, absolute, each with its width when it carries one; the
  # targets of pixbake_add_packets that make them are built before <target>,
  # so that the steps are not run twice at once.
  set(files "")
  set(arguments "")
  foreach(given IN LISTS arg_PACKETS)
    set(path "${given}")
    set(width "")
    if(given MATCHES "^(.+):([0-9]+)$")
      set(path "${CMAKE_MATCH_1}")
      string(LENGTH "${CMAKE_MATCH_2}" digits)
      if(digits GREATER 10 OR CMAKE_MATCH_2 LESS 1 OR CMAKE_MATCH_2 GREATER 2147483647)
        message(FATAL_ERROR "${call}: ${given}: the width after ':' is not a whole number "
          "from 1 to 2147483647")
      endif()
      math(EXPR width "${CMAKE_MATCH_2}")
    endif()
    cmake_path(SET packet "${path}")
    cmake_path(ABSOLUTE_PATH packet BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
    _pixbake_file_key("${packet}" key)
    get_property(maker GLOBAL PROPERTY "_pixbake_packet_target ${key}")
    get_source_file_property(generated "${packet}" GENERATED)
    if(maker)
      add_dependencies(${target} ${maker})
    elseif(NOT EXISTS "${packet}" AND NOT generated)
      _pixbake_refuse_keyword("${call}" "${given}")
      message(FATAL_ERROR "${call}: there is no packet ${packet} (a packet that the build makes "
        "must come from pixbake_add_packets or an add_custom_command before this call)")
    endif()
    list(APPEND files "${packet}")
    # tsatool runs in the build folder and names each packet in the header as
    # it is given: a packet in the build tree by its path from there.
    cmake_path(IS_PREFIX CMAKE_CURRENT_BINARY_DIR "${packet}" NORMALIZE in_build)
    if(in_build)
      cmake_path(RELATIVE_PATH packet BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
    if(width STREQUAL "")
      list(APPEND arguments "${packet}")
    else()
      list(APPEND arguments "${packet}:${width}")
    endif()
  endforeach()
  list(LENGTH files packet_count)

  file(MAKE_DIRECTORY "${header_dir}")
  set(arguments carray --output "${header}" --extern ${arguments})
  string(MD5 header_key "${header}")
  set(command_file "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.pixbake/${header_key}.txt")
  _pixbake_keep_command("${command_file}" "${header};${source}" "tsatool;${arguments}")
  cmake_path(GET header FILENAME header_name)
  cmake_path(GET source FILENAME source_name)
  set(counted "${packet_count} packets")
  if(packet_count EQUAL 1)
    set(counted "1 packet")
  endif()
  add_custom_command(OUTPUT "${header}" "${source}"
    COMMAND pixbake::tsatool ${arguments}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    DEPENDS ${files} pixbake::tsatool "${command_file}"
    COMMENT "Embedding ${counted} in ${header_name} and ${source_name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}" "${source}")
  # What links a library includes the header too; the folder is in the build
  # tree, so it is no part of an installed library's interface.
  set(scope PUBLIC)
  if(type STREQUAL "EXECUTABLE")
    set(scope PRIVATE)
  endif()
  target_include_directories(${target} ${scope} "$<BUILD_INTERFACE:${header_dir}>")
endfunction()
