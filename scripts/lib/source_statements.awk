# C++ source as statements, for the checks that look for calls: one output
# line per statement, "<number of its first line>:<its text>", the lines of a
# statement joined by a blank (so a call whose name and arguments run over
# lines is seen whole). Comments are blanked wherever they are, "//" to the
# end of a line and "/* ... */" over any lines, while string and character
# literals (raw strings too) are kept as they are: "http://" in a string is
# no comment, and a line that starts with "*" is code unless it lies inside
# a block comment. A preprocessor line is a statement of its own.
# Usage: awk -f source_statements.awk FILE

function flush() {
  if (text != "") print first ":" text
  text = ""
  parts = 0
}

# The code of one line, comments blanked; the block-comment and raw-string
# states carry over to the next line.
function code_of(line,   out, i, n, c, two, open_at, d) {
  out = ""
  n = length(line)
  i = 1
  while (i <= n) {
    c = substr(line, i, 1)
    two = substr(line, i, 2)
    if (in_block) {
      if (two == "*/") { in_block = 0; out = out "  "; i += 2 } else { out = out " "; i++ }
      continue
    }
    if (raw_end != "") {
      open_at = index(substr(line, i), raw_end)
      if (open_at == 0) { out = out substr(line, i); return out }
      out = out substr(line, i, open_at - 1 + length(raw_end))
      i += open_at - 1 + length(raw_end)
      raw_end = ""
      continue
    }
    if (c == "\"" && i > 1 && substr(line, i - 1, 1) == "R" && (i == 2 || substr(line, i - 2, 1) !~ /[A-Za-z0-9_]/ || substr(line, i - 3, 2) ~ /^(u8|[uUL])$/ || substr(line, i - 2, 1) ~ /[uUL8]/)) {
      d = substr(line, i + 1)
      open_at = index(d, "(")
      if (open_at > 0 && open_at <= 17) {
        raw_end = ")" substr(d, 1, open_at - 1) "\""
        out = out c substr(d, 1, open_at)
        i += open_at + 1
        continue
      }
    }
    if (c == "\"" || (c == "'" && !(i > 1 && substr(line, i - 1, 1) ~ /[0-9A-Fa-f]/))) {
      # a literal to its closing quote on this line, escapes skipped
      out = out c
      i++
      while (i <= n) {
        d = substr(line, i, 1)
        if (d == "\\") { out = out substr(line, i, 2); i += 2; continue }
        out = out d
        i++
        if (d == c) break
      }
      continue
    }
    if (two == "//") return out
    if (two == "/*") { in_block = 1; out = out "  "; i += 2; continue }
    out = out c
    i++
  }
  return out
}

{
  line = code_of($0)
  if (line ~ /^[[:space:]]*$/) next
  if (line ~ /^[[:space:]]*#/) {
    flush()
    print NR ":" line
    next
  }
  if (text == "") first = NR
  text = text " " line
  if (line ~ /[;{}][[:space:]]*$/ || ++parts >= 8) flush()
}

END { flush() }
