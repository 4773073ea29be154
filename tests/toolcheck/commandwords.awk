# Prints "FILE:LINE WORD" for every word of a shell script that stands where a command goes:
# at the start of a command (a new line, after ; | & && || ( { $( ` and the keywords that
# take a command), after the wrappers exec, command, sudo, env, xargs, time, nice, nohup and
# timeout, and the program that "command -v" asks about. Comments, quoted text (but not the
# commands of a $( ) inside double quotes) and here-documents are skipped, so words in
# messages and in awk programs do not count. It reports too much rather than too little;
# packages-listed.sh drops builtins, keywords, functions and variables.

function report(word, line) {
    sub(/^[({!]+/, "", word)
    sub(/[(){};&|]+$/, "", word)
    if (word != "") print file ":" line " " word
}

# Ends the word being read and decides whether it is a command.
function endword(    w) {
    if (cur == "") return
    w = cur; cur = ""
    # The elements of an array assignment, name=(a b c), are words, not commands.
    if (inarray) { if (w ~ /\)$/) inarray = 0; return }
    if (start && w ~ /^[A-Za-z_][A-Za-z0-9_]*\+?=\(/) {
        if (w !~ /\)$/) inarray = 1
        return
    }
    # case WORD in PATTERN | PATTERN) COMMANDS ;; ... esac: the patterns are not commands.
    if (expectin && w == "in") { expectin = 0; casepat = 1; return }
    if (casepat) {
        if (w == "esac") casepat = 0
        else if (w ~ /\)$/) { casepat = 0; start = 1 }
        return
    }
    if (w == "esac") return
    if (!start) return
    if (w == "case") { expectin = 1; start = 0; return }
    sub(/^[({!]+/, "", w)
    if (w == "") return
    if (askv == 1 && w == "-v") { askv = 2; return }
    if (askv == 2) { askv = 0; start = 0; report(w, wline); return }
    if (w == "command" && peekv) { askv = 1; return }
    # A quoted array such as "${sudo[@]}" may run the next word.
    if (w == "\003") return
    if (w in leader) { report(w, wline); return }
    # Assignments and redirections before a command leave the command position open.
    if (w ~ /^[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=/ || w ~ /^[0-9]*[<>]/) return
    start = 0
    report(w, wline)
}

# The text is read with a stack of open double quotes ("Q") and command substitutions ("S").
function scan(text,    i, n, c, c2, sp, tag, rest, k, e, row, tmp) {
    n = length(text); lineno = 1; cur = ""; start = 1; askv = 0; sp = 0; pending = 0
    casepat = 0; expectin = 0; inarray = 0
    for (i = 1; i <= n; i++) {
        c = substr(text, i, 1); c2 = substr(text, i, 2)
        if (c == "\n") lineno++
        if (sp > 0 && stack[sp] == "Q") {
            if (c == "\\") { i++; if (substr(text, i, 1) == "\n") lineno++; continue }
            if (c == "\"") {
                # A quoted array such as "${sudo[@]}" may be a command prefix: mark it apart.
                if (qtext ~ /^\$\{[A-Za-z_][A-Za-z0-9_]*\[[@*]\]\}$/) cur = cur "\003"
                else cur = cur "\001"
                sp--; continue
            }
            qtext = qtext c
            if (c2 == "$(" && substr(text, i + 2, 1) != "(") {
                endword(); stack[++sp] = "S"; start = 1; i++; continue
            }
            continue
        }
        if (c == "\\") {
            # A backslash-newline continues the command; any other escaped character is text.
            if (substr(text, i + 1, 1) == "\n") { endword(); lineno++; i++; continue }
            cur = cur substr(text, i + 1, 1); i++; continue
        }
        if (c == "'") {
            rest = substr(text, i + 1); k = index(rest, "'")
            if (k == 0) k = length(rest)
            tmp = substr(rest, 1, k); lineno += gsub(/\n/, "", tmp)
            i += k; cur = cur "\001"; continue
        }
        if (c == "\"") { stack[++sp] = "Q"; qtext = ""; continue }
        if (c == "#" && cur == "") {
            while (i <= n && substr(text, i, 1) != "\n") i++
            i--; continue
        }
        if (c2 == "<<" && substr(text, i + 2, 1) != "<") {
            endword()
            rest = substr(text, i + 2)
            if (match(rest, /^-?[ \t]*['"]?[A-Za-z_][A-Za-z0-9_]*/)) {
                tag = substr(rest, 1, RLENGTH); gsub(/[-'" \t]/, "", tag)
                heredocs[++pending] = tag
            }
            i++; continue
        }
        if (c == "\n") {
            endword(); start = 1
            # Here-documents begin on the next line and end at their tag.
            for (k = 1; k <= pending; k++) {
                while (i < n) {
                    rest = substr(text, i + 1); e = index(rest, "\n")
                    if (e == 0) e = length(rest) + 1
                    row = substr(rest, 1, e - 1); i += e; lineno++
                    sub(/^[ \t]+/, "", row)
                    if (row == heredocs[k]) break
                }
            }
            pending = 0
            continue
        }
        if (c2 == "$(" && substr(text, i + 2, 1) != "(") {
            endword(); stack[++sp] = "S"; start = 1; i++; continue
        }
        if (c2 == "((" && cur == "") {
            # An arithmetic command such as for ((i = 0; i < n; i++)) runs no program.
            k = index(substr(text, i), "))")
            if (k == 0) k = n - i
            i += k; start = 0; continue
        }
        if (substr(text, i, 3) == "$((") {
            # Arithmetic is one piece of a word too.
            k = index(substr(text, i), "))")
            if (k == 0) k = n - i
            cur = cur "\002"; i += k; continue
        }
        if (c2 == "${") {
            # A braced expansion is one piece of a word, spaces and all.
            k = index(substr(text, i), "}")
            if (k == 0) k = n - i + 1
            cur = cur "\002"; i += k - 1; continue
        }
        if (c == "`") { endword(); start = 1; continue }
        if (c == ")" && sp > 0 && stack[sp] == "S") { endword(); sp--; start = 0; continue }
        if (c == "&" && cur ~ /[<>]$/ || c == ">" && c2 == ">&") { cur = cur c; continue }
        if (c2 == ";;") { endword(); casepat = 1; i++; continue }
        if (c == ";" || c == "|" || c == "&") { endword(); start = 1; continue }
        if (c == " " || c == "\t") {
            if (cur == "command") peekv = (substr(text, i + 1, 2) == "-v")
            endword(); continue
        }
        if ((c == "(" || c == "{") && cur == "") { start = 1; continue }
        if (cur == "") wline = lineno
        cur = cur c
    }
    endword()
}

BEGIN {
    split("if then else elif while until do time exec command sudo env xargs nice nohup timeout",
          list, " ")
    for (k in list) leader[list[k]] = 1
}

# Each file is scanned whole once the next one begins (or at the end); "file" names it.
FNR == 1 { if (NR > 1) scan(text); text = ""; file = FILENAME }
{ text = text $0 "\n" }
END { if (text != "") scan(text) }
