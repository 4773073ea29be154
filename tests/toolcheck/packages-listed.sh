#!/usr/bin/env bash
# packages-listed.sh ROOT
#
# Every program that the scripts and tests call comes from a package the project lists, so that
# a clean Debian root gets it from scripts/packages.txt. It finds the programs in
#   - the shell scripts under scripts/, tests/ and .ci/ (commandwords.awk finds the words that
#     stand where a command goes),
#   - find_program calls and the plain program names after COMMAND in the CMake files,
# resolves each on this machine and asks dpkg which package holds it. The package must be
# listed, or be one that every Debian root has (Essential, or Priority required, which
# debootstrap's minbase installs). A script may name the lists it installs from with a line
#   # Package lists: scripts/packages.txt another-list.txt
# in its opening comment (the default is scripts/packages.txt). The project's own programs
# (files of the repository and CMake targets) and the shell's builtins and functions need no
# package.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: packages-listed.sh ROOT" >&2; exit 2; }
root=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$root"
problems=0
problem() {
    echo "$*" >&2
    problems=$((problems + 1))
}

shell_files=()
while IFS= read -r -d '' file; do
    case $file in
    *.sh) shell_files+=("$file") ;;
    *) head -n1 "$file" | grep -qE '^#!.*\b(ba|da)?sh\b' && shell_files+=("$file") ;;
    esac
done < <(find scripts tests .ci -type f -not -path '*/scenarios/*' -print0 2>/dev/null | sort -z)
cmake_files=()
while IFS= read -r -d '' file; do cmake_files+=("$file"); done \
    < <(find . -path ./.git -prune -o -path './build*' -prune -o \
        \( -name CMakeLists.txt -o -name '*.cmake' \) -type f -print0 | sort -z)

# Names that need no package: the repository's files, CMake targets, shell functions.
declare -A own=()
while IFS= read -r name; do own[$name]=1; done < <(
    find . -path ./.git -prune -o -path './build*' -prune -o -type f -printf '%f\n'
    sed -nE 's/^[[:space:]]*add_executable\(([A-Za-z0-9_.+-]+).*/\1/p' "${cmake_files[@]}"
    sed -nE -e 's/^[[:space:]]*function[[:space:]]+([A-Za-z_][A-Za-z0-9_-]*).*/\1/p' \
        -e 's/^[[:space:]]*([A-Za-z_][A-Za-z0-9_-]*)[[:space:]]*\(\).*/\1/p' "${shell_files[@]}")
while IFS= read -r name; do own[$name]=1; done < <(compgen -b; compgen -k)

# WORD LISTS WHERE: the candidates, one a line.
candidates=$(
    for file in "${shell_files[@]}"; do
        lists=$(awk 'FNR > 1 && !/^#/ { exit }
                     sub(/^#[ \t]*Package lists:[ \t]*/, "") { print; exit }' "$file")
        lists=${lists:-scripts/packages.txt}
        awk -f "$here/commandwords.awk" "$file" | while read -r where word; do
            echo "$word ${lists// /,} $where"
        done
    done
    for file in "${cmake_files[@]}"; do
        # find_program(VAR name ...) and find_program(VAR NAMES a b ...): every name.
        awk -v file="$file" '
            { text = text $0 "\n" }
            END {
                while (match(text, /find_program\([^)]*\)/)) {
                    call = substr(text, RSTART + 13, RLENGTH - 14)
                    text = substr(text, RSTART + RLENGTH)
                    n = split(call, w, /[ \t\n]+/)
                    i = (w[1] == "") ? 3 : 2
                    if (w[i] == "NAMES") {
                        for (i++; i <= n && w[i] !~ /^[A-Z_]+$/; i++) print "program " w[i]
                    } else print "program " w[i]
                }
            }' "$file" | while read -r _ word; do
            echo "$word scripts/packages.txt $file:find_program"
        done
        # COMMAND followed by a plain name: a program if this machine has one of that name,
        # else a target of the build.
        { grep -noE 'COMMAND[[:space:]]+[A-Za-z0-9_.+-]+' "$file" || true; } | while IFS=: read -r line match; do
            word=${match##* }
            if [ -z "${own[$word]:-}" ] && type -P "$word" >/dev/null; then
                echo "$word scripts/packages.txt $file:$line"
            fi
        done
    done
)

# The packages every root has, and the listed ones.
declare -A baseline=()
while read -r package essential priority; do
    if [ "$essential" = yes ] || [ "$priority" = required ]; then baseline[$package]=1; fi
done < <(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n')
declare -A listed=()
listed_in() { # LIST PACKAGE
    [ -n "${listed["$1 $2"]:-}" ]
}
for list in $(echo "$candidates" | awk '{print $2}' | tr ',' '\n' | sort -u); do
    if [ ! -f "$list" ]; then
        problem "$list: no such package list (named by a '# Package lists:' line)"
        continue
    fi
    while read -r package; do listed["$list $package"]=1; done \
        < <(grep -vE '^[[:space:]]*(#|$)' "$list" | tr -s ' \t' '\n\n')
done

# The packages of the lists (comma-separated) that are not installed here.
declare -A installed=()
while read -r package status; do
    [ "$status" = installed ] && installed[$package]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n')
uninstalled_of() {
    local list package
    for list in ${1//,/ }; do
        [ -f "$list" ] || continue
        for package in $(grep -vE '^[[:space:]]*(#|$)' "$list"); do
            [ -n "${installed[$package]:-}" ] || echo -n "$package "
        done
    done
}

declare -A path_of=() checked=() unverified=()
while read -r word lists where; do
    [ -n "$word" ] || continue
    case $word in
    -* | *[$'\001\002\003$<>=*?']* | [0-9]*) continue ;;
    esac
    [ -n "${own[$word]:-}" ] && continue
    case $word in
    /*) path=$word ;;
    */*) continue ;; # a path inside the project
    *) path=$(PATH=$PATH:/usr/sbin:/sbin type -P "$word" || true) ;;
    esac
    if [ -z "$path" ] || [ ! -e "$path" ]; then
        # A script that installs from more lists than scripts/test does may call programs of
        # packages that are not installed here: those are checked where they are.
        if [ -n "$(uninstalled_of "$lists")" ]; then
            unverified["$word"]="$(uninstalled_of "$lists")"
            continue
        fi
        problem "$where: '$word' is not installed on this machine, so no listed package provides it" \
            "(install it and add its package to ${lists//,/ or })"
        continue
    fi
    path_of[$word]=$path
    checked["$word $lists"]=$where
done <<<"$candidates"

# dpkg knows a program by the path its package ships, which may be the /bin or the /usr/bin
# side of the merged /usr, or the link rather than its target.
declare -A owner=()
paths=()
for word in "${!path_of[@]}"; do
    p=${path_of[$word]}
    paths+=("$p" "$(readlink -f "$p")")
    case $p in
    /usr/*) paths+=("${p#/usr}") ;;
    *) paths+=("/usr$p") ;;
    esac
done
if [ ${#paths[@]} -gt 0 ]; then
    while IFS= read -r row; do
        case $row in diversion*) continue ;; esac
        packages=${row%%: /*}
        file=/${row#*: /}
        owner[$file]="${owner[$file]:-} ${packages//,/ }"
    done < <(dpkg -S "${paths[@]}" 2>/dev/null || true)
fi

for key in "${!checked[@]}"; do
    word=${key% *}
    lists=${key#* }
    where=${checked[$key]}
    p=${path_of[$word]}
    candidates_of=""
    for q in "$p" "$(readlink -f "$p")" "${p#/usr}" "/usr$p"; do
        candidates_of+=" ${owner[$q]:-}"
    done
    ok=""
    packages=$(echo "$candidates_of" | tr ' ' '\n' | sed 's/:.*//' | sort -u | grep . || true)
    for package in $packages; do
        if [ -n "${baseline[$package]:-}" ]; then ok=1; fi
        for list in ${lists//,/ }; do
            if listed_in "$list" "$package"; then ok=1; fi
        done
    done
    if [ -z "$packages" ]; then
        problem "$where: '$word' ($p) belongs to no Debian package; a clean root will not have it"
    elif [ -z "$ok" ]; then
        problem "$where: '$word' comes from the package $(echo $packages | sed 's/ / or /g')," \
            "which ${lists//,/ and } does not list"
    fi
done

for word in "${!unverified[@]}"; do
    echo "Not checked here: '$word', which may come from the packages not installed here:" \
        "${unverified[$word]}"
done
if [ "$problems" -gt 0 ]; then
    echo "$problems program(s) would be missing on a clean Debian root." >&2
    exit 1
fi
echo "Every program the scripts and tests call comes from a listed or a base package" \
    "(${#checked[@]} program uses checked)."
