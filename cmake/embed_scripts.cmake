# Writes OUTPUT, a C++ file defining the helper programs' texts as byte
# arrays read from RESPONDER, LOGGER and JOURNALCTL, so that any byte of a
# script is carried over exactly.
function(embed_text variable file out)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND ${out}
    "static const char ${variable}_bytes[] = {${bytes}};\n"
    "const std::string_view ${variable}(${variable}_bytes, ${byte_count});\n")
  set(${out} "${${out}}" PARENT_SCOPE)
endfunction()

set(text "// Generated from the helper programs' .sh files; do not edit.\n")
string(APPEND text "#include \"internal/installer/scripts.h\"\n\nnamespace talvorn::installer {\n\n")
embed_text(kCustomMetricsServerScript "${RESPONDER}" text)
embed_text(kProcessMetricsLoggerScript "${LOGGER}" text)
embed_text(kJournalctlScript "${JOURNALCTL}" text)
string(APPEND text "\n}  // namespace talvorn::installer\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
