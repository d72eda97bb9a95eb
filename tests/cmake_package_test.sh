#!/bin/bash
# The CMake package as a game's build uses it. One case a run:
#
#   cmake_package_test.sh CASE CMAKE BUILD_DIR SOURCE_DIR WORK_DIR [GENERATOR]
#
# "install" installs BUILD_DIR into WORK_DIR/prefix; every other case builds
# projects against that install, in a folder of its own under WORK_DIR:
#   consumer     examples/cmake-consumer: the first build makes every packet
#                in the build folder (none beside the images), the next makes
#                none, a touched image and a changed number make exactly their
#                packets again, a sheet given another size gets its new frames
#   output-dir   the consumer with OUTPUT_DIR: the packets in that folder only
#   numbers      FIRST_NUMBER (wrapping), NUMBERS in every form, the default
#                numbers, the packets' names and folders in the build tree, an
#                image the build makes, <target>_PACKETS and the property
#   frames       FRAMES, FRAME_MARGIN and FRAME_SPACING: the frames' packets,
#                names and numbers from each image's size, read again when an
#                image changes
#   header       pixbake_add_packet_header: the header and its .c made by
#                tsatool, compiled into a library and a program, made again
#                when a packet changes; pixbake::tsatool
#   errors       calls that must stop CMake, with their messages
#   options      ALPHA_THRESHOLD and DITHER reach pixbake; a new threshold
#                makes the packet again
#   rules        the rules the package repeats from pixbake (the number
#                syntax, the packet's and the frames' names, the images'
#                sizes): tables of number texts, of image paths and the
#                images of both suites, each through both, with the same
#                results
# Every packet is compared byte for byte with pixbake run by hand. The cases
# that need pixbake's --frames are skipped (exit status 77) without it.
set -eu
case_name=$1 cmake=$2 build_dir=$3 source_dir=$4 work_dir=$5 generator=${6:-Unix Makefiles}
prefix=$work_dir/prefix
pixbake=$prefix/bin/pixbake
examples=$source_dir/examples
# A build under ctest started by make must not join that make's job server.
unset MAKEFLAGS MFLAGS MAKELEVEL
mkdir -p "$work_dir"
cd "$work_dir"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Configures the project in $1 into $2 against the install; the rest are
# more arguments for cmake.
configure() {
    local project=$1 binary=$2
    shift 2
    "$cmake" -S "$project" -B "$binary" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" "$@" \
        >"$binary.configure.log" 2>&1 || { cat "$binary.configure.log"; fail "configuring $project"; }
}

# Builds $1; `converted` gets the conversions it ran, "IMAGE into packet N"
# (or "IMAGE into N frames, packets N1 to N2"), one a line, sorted.
build() {
    "$cmake" --build "$1" -j 2 >"$1.build.log" 2>&1 || { cat "$1.build.log"; fail "building $1"; }
    converted=$(sed -n 's/.*Converting \(.* into .*\)$/\1/p' "$1.build.log" | sort)
}

# Exits with 77 (skipped) when the pixbake at hand cannot cut frames.
need_frames() {
    "$pixbake" --help 2>&1 | grep -q -- --frames || { echo "skipped: $pixbake has no --frames"; exit 77; }
}

# The last build ran exactly the conversions given after the step's name $1.
expect_converted() {
    local step=$1 expected
    shift
    expected=$(if [ $# -gt 0 ]; then printf '%s\n' "$@" | sort; fi)
    [ "$converted" = "$expected" ] || fail "$step: converted [$converted], expected [$expected]"
}

# Each packet named after the first two arguments is in folder $1 and equals
# the one in folder $2.
expect_same_packets() {
    local made=$1 by_hand=$2 packet
    shift 2
    for packet in "$@"; do
        cmp "$made/$packet" "$by_hand/$packet" || fail "$made/$packet differs from pixbake's by hand"
    done
}

# Touches $1 until its time is later than $2's: file times advance by clock
# ticks, and a build takes an image no newer than its packet as converted.
touch_newer() {
    touch "$1"
    while ! [ "$1" -nt "$2" ]; do
        sleep 0.01
        touch "$1"
    done
}

# A fresh folder for a case, with the three example images in its sprites/
# and by-hand/ folders.
fresh_folder() {
    rm -rf "$1"
    mkdir -p "$1/sprites" "$1/by-hand"
    cp "$examples/hero.bmp" "$examples/coin.bmp" "$examples/sky.bmp" "$1/sprites/"
    cp "$examples/hero.bmp" "$examples/coin.bmp" "$examples/sky.bmp" "$1/by-hand/"
}

# Writes $2/CMakeLists.txt: a project that finds pixbake, then the text $1.
write_project() {
    mkdir -p "$2"
    printf 'cmake_minimum_required(VERSION 3.20)\nproject(packets NONE)\nfind_package(pixbake REQUIRED)\n%s\n' \
        "$1" >"$2/CMakeLists.txt"
}

consumer_case() {
    local w=$work_dir/consumer-${generator// /-} coins
    need_frames
    fresh_folder "$w"
    coins=(coin-0.tsa coin-1.tsa coin-2.tsa coin-3.tsa)
    "$pixbake" -n "$w/by-hand/hero.bmp" 1 "$w/by-hand/sky.bmp" 100
    "$pixbake" --frames 16x16 -n "$w/by-hand/coin.bmp" 2
    configure "$examples/cmake-consumer" "$w/build" -DSPRITE_DIR="$w/sprites"
    build "$w/build"
    expect_converted "first build" "hero.bmp into packet 1" "coin.bmp into 4 frames, packets 2 to 5" \
        "sky.bmp into packet 100"
    expect_same_packets "$w/build" "$w/by-hand" hero.tsa sky.tsa "${coins[@]}"
    ! ls "$w/sprites"/*.tsa 2>/dev/null || fail "packets beside the images"

    build "$w/build"
    expect_converted "second build"

    touch_newer "$w/sprites/coin.bmp" "$w/build/coin-0.tsa"
    build "$w/build"
    expect_converted "after touching coin.bmp" "coin.bmp into 4 frames, packets 2 to 5"
    touch_newer "$w/sprites/hero.bmp" "$w/build/hero.tsa"
    build "$w/build"
    expect_converted "after touching hero.bmp" "hero.bmp into packet 1"

    configure "$examples/cmake-consumer" "$w/build" -DCOIN_NUMBER=9
    "$pixbake" --frames 16x16 -n "$w/by-hand/coin.bmp" 9
    build "$w/build"
    expect_converted "after changing the coin's number" "coin.bmp into 4 frames, packets 9 to 12"
    expect_same_packets "$w/build" "$w/by-hand" hero.tsa sky.tsa "${coins[@]}"

    # The game installs the packets that sprites_PACKETS and coin_frames_PACKETS list.
    "$cmake" --install "$w/build" --prefix "$w/game" >/dev/null
    expect_same_packets "$w/game/share/game" "$w/by-hand" hero.tsa sky.tsa "${coins[@]}"

    # The game's program, built against pixbake::tsa, reads the packets.
    local shown
    shown=$(cd "$w/build" && ./sprite_info hero.tsa coin-0.tsa coin-3.tsa sky.tsa)
    [ "$shown" = $'hero.tsa: packet 1, 16x24\ncoin-0.tsa: packet 9, 16x16\ncoin-3.tsa: packet 12, 16x16\nsky.tsa: packet 100, 320x24' ] ||
        fail "sprite_info printed: $shown"

    # A coin sheet of another size (the sky's, 320x24) has 20 frames: CMake
    # reads its size again, and the build makes and installs those.
    cp "$w/sprites/sky.bmp" "$w/by-hand/coin.bmp"
    "$pixbake" --frames 16x16 -n "$w/by-hand/coin.bmp" 9
    cp "$w/sprites/sky.bmp" "$w/sprites/coin.bmp"
    touch_newer "$w/sprites/coin.bmp" "$w/build/coin-0.tsa"
    build "$w/build"
    expect_converted "after resizing coin.bmp" "coin.bmp into 20 frames, packets 9 to 28"
    coins=()
    for i in $(seq -w 0 19); do coins+=("coin-$i.tsa"); done
    rm -rf "$w/game"
    "$cmake" --install "$w/build" --prefix "$w/game" >/dev/null
    expect_same_packets "$w/game/share/game" "$w/by-hand" "${coins[@]}"
    [ "$(ls "$w/game/share/game" | grep -c '^coin')" = 20 ] || fail "installed: $(ls "$w/game/share/game")"
}

output_dir_case() {
    local w=$work_dir/output-dir-${generator// /-}
    need_frames
    fresh_folder "$w"
    "$pixbake" -n "$w/by-hand/hero.bmp" 1 "$w/by-hand/sky.bmp" 100
    "$pixbake" --frames 16x16 -n "$w/by-hand/coin.bmp" 2
    configure "$examples/cmake-consumer" "$w/build" -DSPRITE_DIR="$w/sprites" -DPACKET_DIR:STRING=packets
    build "$w/build"
    expect_converted "first build" "hero.bmp into packet 1" "coin.bmp into 4 frames, packets 2 to 5" \
        "sky.bmp into packet 100"
    expect_same_packets "$w/build/packets" "$w/by-hand" hero.tsa sky.tsa coin-0.tsa coin-1.tsa coin-2.tsa coin-3.tsa
    ! ls "$w/sprites"/*.tsa "$w/build"/*.tsa 2>/dev/null || fail "packets outside OUTPUT_DIR"
    build "$w/build"
    expect_converted "second build"
}

numbers_case() {
    local w=$work_dir/numbers image
    rm -rf "$w"
    # A prefix of its own, as this case gives it a new pixbake.
    mkdir -p "$w"
    cp -a "$prefix" "$w/prefix"
    local prefix=$w/prefix pixbake=$w/prefix/bin/pixbake
    for image in a.bmp b.bmp c.bmp sprite title.big.bmp old.art/sprite PIC.BMP e.bmp f.bmp g.bmp; do
        mkdir -p "$(dirname "$w/project/$image")" "$(dirname "$w/by-hand/$image")"
        cp "$examples/hero.bmp" "$w/project/$image"
        cp "$examples/hero.bmp" "$w/by-hand/$image"
    done
    write_project '
pixbake_add_packets(counted IMAGES a.bmp b.bmp c.bmp FIRST_NUMBER 2147483646)
pixbake_add_packets(listed IMAGES sprite title.big.bmp old.art/sprite PIC.BMP ./d/../e.bmp
  NUMBERS 0xFFFFFFFF " +7" $80000000 x1F -2147483648)
pixbake_add_packets(plain IMAGES f.bmp g.bmp)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/made.bmp
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/a.bmp ${CMAKE_BINARY_DIR}/made.bmp DEPENDS a.bmp)
pixbake_add_packets(made IMAGES ${CMAKE_BINARY_DIR}/made.bmp)
add_custom_target(everything ALL)
add_dependencies(everything counted listed plain made)
file(WRITE ${CMAKE_BINARY_DIR}/variable.txt "${listed_PACKETS}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/property.txt CONTENT "$<TARGET_PROPERTY:listed,PIXBAKE_PACKETS>")' \
        "$w/project"
    (cd "$w/by-hand" && "$pixbake" -n a.bmp 2147483646 b.bmp 2147483647 c.bmp -2147483648 \
        sprite -1 title.big.bmp 7 old.art/sprite -2147483648 PIC.BMP 31 e.bmp -2147483648 f.bmp 0 g.bmp 1)
    configure "$w/project" "$w/build"
    build "$w/build"
    local all=("a.bmp into packet 2147483646" "b.bmp into packet 2147483647" "c.bmp into packet -2147483648"
        "sprite into packet -1" "title.big.bmp into packet 7" "sprite into packet -2147483648"
        "PIC.BMP into packet 31" "e.bmp into packet -2147483648" "f.bmp into packet 0" "g.bmp into packet 1"
        "made.bmp into packet 0")
    expect_converted "the build" "${all[@]}"
    # The packets are in the build tree, each in its image's folder there
    # (sprite and old.art/sprite apart), none beside the images.
    expect_same_packets "$w/build" "$w/by-hand" a.tsa b.tsa c.tsa sprite.tsa title.big.tsa \
        old.art/sprite.tsa PIC.tsa e.tsa f.tsa g.tsa
    [ -z "$(find "$w/project" -name '*.tsa')" ] || fail "packets in the source folder: $(find "$w/project" -name '*.tsa')"
    # made.bmp, made by the build from a copy of the hero, is packet 0 as f.bmp is.
    cmp "$w/build/made.tsa" "$w/by-hand/f.tsa" || fail "made.tsa differs from pixbake's by hand"
    local p=$w/build
    local listed="$p/sprite.tsa;$p/title.big.tsa;$p/old.art/sprite.tsa;$p/PIC.tsa;$p/e.tsa"
    [ "$(cat "$w/build/variable.txt")" = "$listed" ] || fail "listed_PACKETS is $(cat "$w/build/variable.txt")"
    [ "$(cat "$w/build/property.txt")" = "$listed" ] || fail "PIXBAKE_PACKETS is $(cat "$w/build/property.txt")"

    # A new pixbake makes every packet again (the log is newer than them all).
    touch_newer "$pixbake" "$w/build.build.log"
    build "$w/build"
    expect_converted "after a new pixbake" "${all[@]}"
}

# Each of the first arguments after $1 (a folder) named "NAME:COUNT" stands
# for the frames NAME-0.tsa ... of COUNT frames, with their indexes' digits:
# prints their paths in $1, joined by ";" as CMake lists them.
frame_list() {
    local folder=$1 entry name count k list=""
    shift
    for entry in "$@"; do
        name=${entry%%:*} count=${entry#*:}
        for k in $(seq -w 0 $((count - 1))); do list+="$folder/$name-$k.tsa;"; done
    done
    echo "${list%;}"
}

frames_case() {
    local w=$work_dir/frames b
    need_frames
    fresh_folder "$w"
    mkdir -p "$w/project/art" "$w/by-hand/art" "$w/by-hand/spaced"
    cp "$examples/coin.bmp" "$w/project/sheet.bmp"
    cp "$examples/coin.bmp" "$w/by-hand/sheet.bmp"
    cp "$examples/hero.bmp" "$examples/sky.bmp" "$w/project/"
    cp "$examples/gem.png" "$w/project/art/"
    cp "$examples/gem.png" "$w/by-hand/art/"
    write_project '
pixbake_add_packets(coins IMAGES sheet.bmp art/gem.png FIRST_NUMBER 2147483646 FRAMES 16x16)
pixbake_add_packets(walk IMAGES hero.bmp NUMBERS 7 FRAMES 4X6)
pixbake_add_packets(spaced IMAGES sky.bmp FRAMES 16x10 FRAME_MARGIN 2 FRAME_SPACING 1 OUTPUT_DIR spaced)
add_custom_target(everything ALL)
add_dependencies(everything coins walk spaced)
file(WRITE ${CMAKE_BINARY_DIR}/lists.txt "${coins_PACKETS}\n${walk_PACKETS}\n${spaced_PACKETS}\n")' "$w/project"
    # pixbake -i numbers each image on from the last frame of the one before,
    # as FIRST_NUMBER does.
    (cd "$w/by-hand" && "$pixbake" --frames 16x16 -i 2147483646 sheet.bmp art/gem.png >/dev/null &&
        "$pixbake" --frames 4x6 -n hero.bmp 7 &&
        "$pixbake" --frames 16x10 --frame-margin 2 --frame-spacing 1 --output-dir spaced -n sky.bmp 0)
    configure "$w/project" "$w/build"
    build "$w/build"
    expect_converted "first build" "sheet.bmp into 4 frames, packets 2147483646 to -2147483647" \
        "gem.png into 1 frame, packet -2147483646" "hero.bmp into 16 frames, packets 7 to 22" \
        "sky.bmp into 18 frames, packets 0 to 17"
    b=$w/build
    local lists
    lists=$(frame_list "$b" sheet:4)\;$b/art/gem-0.tsa$'\n'$(frame_list "$b" hero:16)$'\n'$(frame_list "$b/spaced" sky:18)
    [ "$(cat "$b/lists.txt")" = "$lists" ] || fail "the packets' lists are $(cat "$b/lists.txt")"
    local packet
    for packet in $(tr '\n;' '  ' <"$b/lists.txt"); do
        cmp "$packet" "$w/by-hand/${packet#"$b/"}" || fail "$packet differs from pixbake's by hand"
    done
    build "$b"
    expect_converted "second build"
    touch_newer "$w/project/hero.bmp" "$b/hero-00.tsa"
    build "$b"
    expect_converted "after touching hero.bmp" "hero.bmp into 16 frames, packets 7 to 22"

    # The sheet in the hero's size (16x24) holds one 16x16 frame: CMake runs
    # again, the gem's number follows it, and the lists are new.
    cp "$examples/hero.bmp" "$w/project/sheet.bmp"
    touch_newer "$w/project/sheet.bmp" "$b/sheet-0.tsa"
    build "$b"
    expect_converted "after resizing sheet.bmp" "sheet.bmp into 1 frame, packet 2147483646" \
        "gem.png into 1 frame, packet 2147483647"
    lists=$b/sheet-0.tsa\;$b/art/gem-0.tsa$'\n'$(frame_list "$b" hero:16)$'\n'$(frame_list "$b/spaced" sky:18)
    [ "$(cat "$b/lists.txt")" = "$lists" ] || fail "after resizing, the packets' lists are $(cat "$b/lists.txt")"
    rm "$w/by-hand"/sheet-*.tsa
    cp "$examples/hero.bmp" "$w/by-hand/sheet.bmp"
    (cd "$w/by-hand" && "$pixbake" --frames 16x16 -i 2147483646 sheet.bmp art/gem.png >/dev/null)
    expect_same_packets "$b" "$w/by-hand" sheet-0.tsa art/gem-0.tsa
}

# A stand-in for `tsatool carray --output FILE.h --extern`, used when the
# installed tsatool has no --extern: the header that tsatool carray prints,
# with each array declared, and its bytes in FILE.c. Every command line it
# is given is added to the file $0.calls.
write_carray_stand_in() {
    cat >"$1" <<'END'
#!/bin/bash
set -eu
echo "$*" >>"$0.calls"
[ "$1" = carray ] && [ "$2" = --output ] && [ "$4" = --extern ] || exec "$0.real" "$@"
header=$3 source=${3%.h}.c
shift 4
"$0.real" carray "${@%:*}" >"$header.printed"
echo "#include \"$(basename "$header")\"" >"$source"
awk -v header="$header" -v source="$source" '
    /^static const unsigned char .*\[\] = \{$/ {
        sub(/^static /, ""); print >>source; sub(/ = \{$/, ";"); print "extern " $0 >header; bytes = 1; next
    }
    bytes { print >>source; if ($0 == "};") bytes = 0; next }
    { print >header }' "$header.printed"
rm "$header.printed"
END
    chmod +x "$1"
}

header_case() {
    local w=$work_dir/header tsatool
    rm -rf "$w"
    mkdir -p "$w/project/art"
    # A prefix of its own, whose tsatool may be the stand-in.
    cp -a "$prefix" "$w/prefix"
    local prefix=$w/prefix
    tsatool=$prefix/bin/tsatool
    if ! "$tsatool" --help 2>&1 | grep -q -- --extern; then
        mv "$tsatool" "$tsatool.real"
        write_carray_stand_in "$tsatool"
    fi
    cp "$examples/hero.bmp" "$examples/sky.bmp" "$w/project/art/"
    cat >"$w/project/game.c" <<'END'
#include <stdio.h>
#include "sprites.h"
extern int first_byte_of_sky(void);
int main(void)
{
    printf("hero: packet %d, %dx%d, %c; sky: packet %d, %dx%d, %c\n", HERO_NUMBER, HERO_WIDTH, HERO_HEIGHT,
        hero[0], SKY_NUMBER, SKY_WIDTH, SKY_HEIGHT, first_byte_of_sky());
    return 0;
}
END
    printf '#include "sprites.h"\nint first_byte_of_sky(void) { return sky[0]; }\n' >"$w/project/sky.c"
    write_project 'enable_language(C)
pixbake_add_packets(sprites IMAGES art/hero.bmp art/sky.bmp NUMBERS 3 4)
list(GET sprites_PACKETS 1 sky)
# The library compiles the data; the game, which links it, includes the header.
add_library(art STATIC sky.c)
pixbake_add_packet_header(art HEADER include/sprites.h PACKETS art/hero.tsa ${sky}:320)
add_executable(game game.c)
target_link_libraries(game PRIVATE art)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tsatool.txt CONTENT "$<TARGET_FILE:pixbake::tsatool>")' "$w/project"
    configure "$w/project" "$w/build"
    # The exported tsatool is the installed one.
    [ "$(cat "$w/build/tsatool.txt")" = "$tsatool" ] || fail "pixbake::tsatool is $(cat "$w/build/tsatool.txt")"
    build "$w/build"
    expect_converted "first build" "hero.bmp into packet 3" "sky.bmp into packet 4"
    local embedded
    embedded=$(grep -c 'Embedding 2 packets in sprites.h and sprites.c' "$w/build.build.log") || true
    [ "$embedded" = 1 ] || fail "embedded $embedded times in the first build"
    [ -f "$w/build/include/sprites.h" ] && [ -f "$w/build/include/sprites.c" ] || fail "no sprites.h and sprites.c"
    local shown
    shown=$("$w/build/game")
    [ "$shown" = "hero: packet 3, 16x24, T; sky: packet 4, 320x24, T" ] || fail "game printed: $shown"
    if [ -f "$tsatool.calls" ]; then
        [ "$(tail -n 1 "$tsatool.calls")" = "carray --output $w/build/include/sprites.h --extern art/hero.tsa art/sky.tsa:320" ] ||
            fail "tsatool ran as: $(tail -n 1 "$tsatool.calls")"
    fi

    build "$w/build"
    expect_converted "second build"
    ! grep -q Embedding "$w/build.build.log" || fail "embedded again in the second build"
    touch_newer "$w/project/art/hero.bmp" "$w/build/art/hero.tsa"
    build "$w/build"
    expect_converted "after touching hero.bmp" "hero.bmp into packet 3"
    grep -q 'Embedding 2 packets' "$w/build.build.log" || fail "not embedded again after hero.bmp changed"
}

errors_case() {
    local w=$work_dir/errors failures=0 i=0 entry call message log
    rm -rf "$w"
    # A call, then the message that must stop CMake.
    local cases=(
        'pixbake_add_packets(s IMAGES a.bmp b.bmp FIRST_NUMBER 1 NUMBERS 1 2)|give FIRST_NUMBER or NUMBERS, not both'
        'pixbake_add_packets(s IMAGES a.bmp b.bmp NUMBERS 1)|2 IMAGES but 1 NUMBERS; give one number per image'
        'pixbake_add_packets(s IMAGES a.bmp NUMBERS 1 2)|1 IMAGES but 2 NUMBERS'
        'pixbake_add_packets(s IMAGES a.bmp NUMBERS)|1 IMAGES but 0 NUMBERS'
        "pixbake_add_packets(s IMAGES a.bmp NUMBERS 2147483648)|'2147483648' is not a packet number"
        "pixbake_add_packets(s IMAGES a.bmp NUMBERS -2147483649)|'-2147483649' is not a packet number"
        "pixbake_add_packets(s IMAGES a.bmp NUMBERS 0x100000000)|'0x100000000' is not a packet number"
        "pixbake_add_packets(s IMAGES a.bmp FIRST_NUMBER 12abc)|'12abc' is not a packet number"
        "pixbake_add_packets(s IMAGES a.bmp FIRST_NUMBER 0x)|'0x' is not a packet number"
        'pixbake_add_packets(s FIRST_NUMBER 1)|IMAGES names no image'
        'pixbake_add_packets(s IMAGES)|IMAGES needs a value'
        'pixbake_add_packets(s IMAGES a.bmp OUTPUT_DIR)|OUTPUT_DIR needs a value'
        'pixbake_add_packets(s COLOUR red IMAGES a.bmp)|unknown arguments: COLOUR;red'
        "pixbake_add_packets(s IMAGES a.bmp DITHERR)|unknown argument 'DITHERR'"
        "pixbake_add_packets(s IMAGES a.bmp OUTPUTDIR out)|unknown argument 'OUTPUTDIR'"
        "pixbake_add_packets(s IMAGES a.bmp NUMBERS 1 FRAME_MARGN 2)|unknown argument 'FRAME_MARGN'"
        'pixbake_add_packets(s IMAGES a.bmp b.bmp)|there is no image '
        "pixbake_add_packets(s IMAGES a.bmp ALPHA_THRESHOLD 300)|ALPHA_THRESHOLD '300' is not a whole number from 1 to 255"
        "pixbake_add_packets(s IMAGES a.bmp ALPHA_THRESHOLD 0)|ALPHA_THRESHOLD '0' is not a whole number"
        "pixbake_add_packets(s IMAGES a.bmp ALPHA_THRESHOLD +5)|ALPHA_THRESHOLD '+5' is not a whole number"
        "pixbake_add_packets(s IMAGES hero.bmp FRAMES 16)|FRAMES '16' is not WxH"
        "pixbake_add_packets(s IMAGES hero.bmp FRAMES 0x16)|FRAMES '0x16' is not WxH"
        "pixbake_add_packets(s IMAGES hero.bmp FRAMES 16x)|FRAMES '16x' is not WxH"
        "pixbake_add_packets(s IMAGES hero.bmp FRAMES 8x-8)|FRAMES '8x-8' is not WxH"
        "pixbake_add_packets(s IMAGES hero.bmp FRAMES 8x8 FRAME_MARGIN -1)|FRAME_MARGIN '-1' is not a whole number of pixels"
        "pixbake_add_packets(s IMAGES hero.bmp FRAMES 8x8 FRAME_SPACING 1.5)|FRAME_SPACING '1.5' is not a whole number"
        'pixbake_add_packets(s IMAGES hero.bmp FRAME_SPACING 1)|FRAME_SPACING needs FRAMES'
        'pixbake_add_packets(s IMAGES hero.bmp FRAMES 32x8)|hero.bmp (16x24) holds no whole 32x8 frame'
        'pixbake_add_packets(s IMAGES hero.bmp FRAMES 8x8 FRAME_MARGIN 5)|holds no whole 8x8 frame (margin 5, spacing 0)'
        'pixbake_add_packets(s IMAGES hero.bmp a.bmp FRAMES 8x8)|FRAMES needs the size of a.bmp, which is not a BMP or PNG'
        'add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/made.bmp COMMAND ${CMAKE_COMMAND} -E copy hero.bmp made.bmp)
         pixbake_add_packets(s IMAGES ${CMAKE_BINARY_DIR}/made.bmp FRAMES 8x8)|when CMake runs, but the build makes that image'
        'pixbake_add_packets(s IMAGES hero.bmp FRAMES 16x24)
         pixbake_add_packets(t IMAGES sub/hero-0.png OUTPUT_DIR .)|which hero.bmp (s) makes already'
        'add_executable(g main.c)
         pixbake_add_packet_header(g HEADER sprites.hpp PACKETS art/a.tsa)|HEADER sprites.hpp is not a .h file'
        'pixbake_add_packet_header(g HEADER sprites.h PACKETS art/a.tsa)|there is no target g'
        'add_library(g INTERFACE)
         pixbake_add_packet_header(g HEADER sprites.h PACKETS art/a.tsa)|g is not a program or library'
        'add_executable(g main.c)
         pixbake_add_packet_header(g HEADER sprites.h PACKETS art/a.tsa)|there is no packet '
        'add_executable(g main.c)
         pixbake_add_packet_header(g HEADER sprites.h PACKETS ${CMAKE_SOURCE_DIR}/art/a.tsa EXTERN)|unknown argument '"'EXTERN'"
        'add_executable(g main.c)
         pixbake_add_packet_header(g HEADER sprites.h)|PACKETS names no packet'
        'add_executable(g main.c)
         pixbake_add_packet_header(g HEADER sprites.h PACKETS ${CMAKE_SOURCE_DIR}/art/a.tsa:0)|the width after'
        'add_executable(g main.c)
         pixbake_add_packet_header(g HEADER sprites.h PACKETS ${CMAKE_SOURCE_DIR}/art/a.tsa)
         add_library(h STATIC)
         pixbake_add_packet_header(h HEADER sprites.h PACKETS ${CMAKE_SOURCE_DIR}/art/a.tsa)|sprites.h is made by pixbake_add_packet_header(g) already'
        'pixbake_add_packets(s IMAGES a.bmp a.BMP)|a.BMP would make the packet'
        'pixbake_add_packets(s IMAGES a.bmp OUTPUT_DIR out)
         pixbake_add_packets(t IMAGES sub/a.png OUTPUT_DIR out)|which a.bmp (s) makes already'
        'pixbake_add_packets(s IMAGES art/a.tsa OUTPUT_DIR ${CMAKE_SOURCE_DIR}/art)|art/a.tsa would be replaced by its own packet'
        'pixbake_add_packets(s IMAGES art/)|art/ names a folder, not an image'
        'pixbake_add_packets(s IMAGES art)|art names a folder, not an image'
        'add_custom_target(s)
         pixbake_add_packets(s IMAGES a.bmp)|a target named s exists already'
    )
    for entry in "${cases[@]}"; do
        i=$((i + 1))
        call=${entry%%|*} message=${entry#*|}
        write_project "$call" "$w/$i"
        mkdir "$w/$i/sub" "$w/$i/art"
        touch "$w/$i/a.bmp" "$w/$i/a.BMP" "$w/$i/sub/a.png" "$w/$i/sub/hero-0.png" "$w/$i/art/a.tsa" "$w/$i/main.c"
        cp "$examples/hero.bmp" "$w/$i/"
        log=$w/$i.log
        if "$cmake" -S "$w/$i" -B "$w/$i/build" -DCMAKE_PREFIX_PATH="$prefix" >"$log" 2>&1; then
            echo "FAIL: configured without an error: $call" >&2
            failures=$((failures + 1))
        # CMake wraps long messages: compare with the lines joined.
        elif ! tr -s ' \n' '  ' <"$log" | grep -qF "$message"; then
            echo "FAIL: $call: expected \"$message\", CMake said:" >&2
            cat "$log" >&2
            failures=$((failures + 1))
        fi
    done
    [ $failures -eq 0 ] || fail "$failures of ${#cases[@]} calls"
}

# ALPHA_PNG names a PNG whose alpha runs through the values between 100 and
# 200, so that the thresholds give different packets; without it the case is
# skipped (exit status 77).
options_case() {
    local w=$work_dir/options
    if ! [ -f "${ALPHA_PNG:-}" ]; then
        echo "skipped: no PNG with alpha at '${ALPHA_PNG:-}'"
        exit 77
    fi
    fresh_folder "$w"
    mkdir "$w/plain"
    for folder in sprites by-hand plain; do
        cp "$ALPHA_PNG" "$w/$folder/alpha.png"
    done
    cp "$examples/sky.bmp" "$w/plain/"
    write_project 'set(THRESHOLD 200 CACHE STRING "")
pixbake_add_packets(s IMAGES ../sprites/alpha.png ../sprites/sky.bmp FIRST_NUMBER 5
  ALPHA_THRESHOLD ${THRESHOLD} DITHER)
add_custom_target(everything ALL)
add_dependencies(everything s)' "$w/project"
    "$pixbake" --alpha-threshold 200 --dither -n "$w/by-hand/alpha.png" 5 "$w/by-hand/sky.bmp" 6
    # Without the options both packets come out otherwise.
    "$pixbake" -n "$w/plain/alpha.png" 5 "$w/plain/sky.bmp" 6
    for packet in alpha.tsa sky.tsa; do
        ! cmp -s "$w/plain/$packet" "$w/by-hand/$packet" || fail "the options leave $packet as it is"
    done

    configure "$w/project" "$w/build"
    build "$w/build"
    expect_converted "first build" "alpha.png into packet 5" "sky.bmp into packet 6"
    expect_same_packets "$w/build" "$w/by-hand" alpha.tsa sky.tsa

    configure "$w/project" "$w/build" -DTHRESHOLD=100
    "$pixbake" --alpha-threshold 100 --dither -n "$w/by-hand/alpha.png" 5 "$w/by-hand/sky.bmp" 6
    build "$w/build"
    expect_converted "after changing the threshold" "alpha.png into packet 5" "sky.bmp into packet 6"
    expect_same_packets "$w/build" "$w/by-hand" alpha.tsa sky.tsa
}

# The package reads packet numbers and names packets by rules of its own, as
# CMake cannot ask pixbake before pixbake is built: each text and path of the
# tables goes through the package's rule (in `cmake -P`) and through pixbake,
# and both must accept or refuse it alike, with the same number or the same
# packet.
rules_case() {
    local w=$work_dir/rules failures=0 text image cmake_says pixbake_says
    rm -rf "$w"
    mkdir -p "$w"
    cat >"$w/rules.cmake" <<'END'
include("${PACKAGE_DIR}/pixbake_add_packets.cmake")
file(READ "${INPUT}" text)
if(RULE STREQUAL "number")
  _pixbake_parse_number(rules "${text}" result)
elseif(RULE STREQUAL "frames")
  # The frames' packets of the image, COUNT frames, one a line, sorted.
  cmake_path(GET text FILENAME image_name)
  cmake_path(GET text PARENT_PATH folder)
  _pixbake_frame_packets("${folder}" "${image_name}" ${COUNT} result)
  list(SORT result)
  string(REPLACE ";" "\n" result "${result}")
elseif(RULE STREQUAL "size")
  # "IMAGE WIDTHxHEIGHT" for each image named in the text, one a line.
  string(REPLACE "\n" ";" images "${text}")
  set(result "")
  foreach(image IN LISTS images)
    _pixbake_image_size("${image}" width height)
    string(APPEND result "${image} ${width}x${height}\n")
  endforeach()
else()
  cmake_path(GET text FILENAME image_name)
  cmake_path(GET text PARENT_PATH packet)
  _pixbake_packet_file_name("${image_name}" packet_name)
  cmake_path(APPEND packet "${packet_name}")
  set(result "${packet}")
endif()
file(WRITE "${INPUT}.result" "${result}")
END
    # What the package makes of the text in file $2 by the rule $1; "refused"
    # when it stops CMake.
    package_rule() {
        rm -f "$2.result"
        if "$cmake" -D PACKAGE_DIR="$prefix/lib/cmake/pixbake" -D RULE="$1" -D INPUT="$2" -D COUNT="${COUNT:-}" \
            -P "$w/rules.cmake" >"$2.log" 2>&1; then
            cat "$2.result"
        else
            echo refused
        fi
    }
    # Compares what both made of the table's entry $1.
    same() {
        if [ "$cmake_says" != "$pixbake_says" ]; then
            echo "FAIL: [$1]: the package gives [$cmake_says], pixbake [$pixbake_says]" >&2
            failures=$((failures + 1))
        fi
    }

    local numbers=(0 7 -3 +7 ' +7' '   42' -0 2147483647 -2147483648 2147483648 -2147483649 +2147483648
        00000000002147483647 0x1F 0X1f x1F X1f '$80000000' '$FFFFFFFF' 0xFFFFFFFF 0x0000000000FF
        ' $10' 0x100000000 '$' 0x x '' + - ' ' $'\t5' '5 ' 12abc 0x1G -0x1 '+$1' 1e3 0x0x1)
    local i=0
    cp "$examples/hero.bmp" "$w/hero.bmp"
    for text in "${numbers[@]}"; do
        i=$((i + 1))
        printf '%s' "$text" >"$w/number-$i.txt"
        cmake_says=$(package_rule number "$w/number-$i.txt")
        rm -f "$w/hero.tsa"
        if (cd "$w" && "$pixbake" -n hero.bmp "$text" 2>/dev/null); then
            pixbake_says=$(od -An -t d4 -j 16 -N 4 "$w/hero.tsa" | tr -d ' ')
        else
            pixbake_says=refused
        fi
        same "$text"
    done

    local images=(a.bmp PIC.BMP title.big.bmp sprite old.art/sprite old.art/sprite.png .hidden a. a..b
        'my sprite.bmp' deep/er/x.y.z noext.d/file 'sp ace/s')
    # A folder names/ that holds only the hero under the name $1.
    names_folder() {
        rm -rf "$w/names"
        mkdir -p "$w/names/$(dirname "$1")"
        cp "$examples/hero.bmp" "$w/names/$1"
    }
    # The packets that pixbake, given the rest of the arguments, makes of the
    # hero named $1: their paths, one a line, sorted; "refused" when it fails.
    pixbake_names() {
        local image=$1
        shift
        names_folder "$image"
        if (cd "$w/names" && "$pixbake" "$@" -n "$image" 0 2>/dev/null); then
            (cd "$w/names" && find . -type f -name '*tsa' | sed 's|^\./||' | sort)
        else
            echo refused
        fi
    }
    local frames=false
    "$pixbake" --help 2>&1 | grep -q -- --frames && frames=true
    for image in "${images[@]}"; do
        i=$((i + 1))
        printf '%s' "$image" >"$w/image-$i.txt"
        cmake_says=$(package_rule name "$w/image-$i.txt")
        pixbake_says=$(pixbake_names "$image")
        same "$image"
        # Its frames: 2 of 16x12, and 12 of 4x8, whose indexes have two digits.
        if $frames; then
            cmake_says=$(COUNT=2 package_rule frames "$w/image-$i.txt")
            pixbake_says=$(pixbake_names "$image" --frames 16x12)
            same "$image, frames 16x12"
            cmake_says=$(COUNT=12 package_rule frames "$w/image-$i.txt")
            pixbake_says=$(pixbake_names "$image" --frames 4x8)
            same "$image, frames 4x8"
        fi
    done
    $frames || echo "the frames' names not compared: $pixbake has no --frames"

    # The sizes that FRAMES reads from the images' headers: for every image of
    # both suites that pixbake converts, the size of its packet. Each folder's
    # images are converted in one run, and looked into in another.
    local suite_images=$w/suite-images.txt folder packet size line compared=0
    local -A packets=() made=()
    if [ -d "${BMPSUITE:-}" ] && [ -d "${PNGSUITE:-}" ]; then
        find "$BMPSUITE" "$PNGSUITE" -type f \( -iname '*.bmp' -o -iname '*.png' \) | sort >"$suite_images"
        package_rule size "$suite_images" >/dev/null
        rm -rf "$w/size"
        while read -r folder; do
            i=$((i + 1))
            mkdir -p "$w/size/$i"
            (cd "$folder" && find . -maxdepth 1 -type f \( -iname '*.bmp' -o -iname '*.png' \) -print0 |
                xargs -0 "$pixbake" --keep-going --output-dir "$w/size/$i" -i 0) >/dev/null 2>&1 || true
            for packet in "$w/size/$i"/*.tsa; do
                [ -f "$packet" ] && packets[$folder/$(basename "$packet")]=$packet
            done
            while read -r line; do
                [[ $line =~ ^(.*\.tsa):\ packet\ -?[0-9]+,\ ([0-9]+x[0-9]+), ]] &&
                    made[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
            done < <("$prefix/bin/tsatool" info "$w/size/$i"/*.tsa 2>&1)
        done < <(xargs -d '\n' -n 1 dirname <"$suite_images" | sort -u)
        while read -r image size; do
            packet=${packets[${image%.*}.tsa]:-}
            [ -n "$packet" ] || continue
            cmake_says=$size
            pixbake_says=${made[$packet]:-}
            # The width settles a size of 256 or more, which the packet may leave open.
            [ -n "$pixbake_says" ] || pixbake_says=$("$prefix/bin/tsatool" info --width "${size%x*}" "$packet" 2>&1 |
                sed -n 's/^.*: packet -*[0-9]*, \([0-9]*x[0-9]*\), .*$/\1/p')
            same "$image"
            compared=$((compared + 1))
        done <"$suite_images.result"
        [ $compared -gt 100 ] || fail "only $compared images of the suites compared"
    else
        echo "the images' sizes not compared: no suites at BMPSUITE='${BMPSUITE:-}' PNGSUITE='${PNGSUITE:-}'"
    fi
    [ $failures -eq 0 ] || fail "$failures entries where the package and pixbake differ"
}

case $case_name in
    install)
        rm -rf "$prefix"
        "$cmake" --install "$build_dir" --prefix "$prefix" >/dev/null
        for file in bin/pixbake lib/cmake/pixbake/pixbakeConfig.cmake lib/cmake/pixbake/pixbakeConfigVersion.cmake \
            lib/cmake/pixbake/pixbakeTargets.cmake lib/cmake/pixbake/pixbake_add_packets.cmake; do
            [ -f "$prefix/$file" ] || fail "$file not installed"
        done
        ;;
    consumer) consumer_case ;;
    output-dir) output_dir_case ;;
    numbers) numbers_case ;;
    frames) frames_case ;;
    header) header_case ;;
    errors) errors_case ;;
    options) options_case ;;
    rules) rules_case ;;
    *) fail "no case $case_name" ;;
esac
echo "CMake package: $case_name passed"
