# Writes a C++ source that compiles every file of DIR into the program as
# quorvel::embed::File entries named dist/<relative path>, sorted by name,
# returned by SYMBOL(). The bytes are pulled in by the assembler's .incbin,
# so a large bundle costs no compile time; each file's digest is written
# beside it so that new bytes under an old name still recompile the table.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "no files in ${DIR}")
endif()
set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(SIZE ${DIR}/${f} size)
  file(SHA256 ${DIR}/${f} digest)
  set(sym "quorvel_${SYMBOL}_${i}")
  string(APPEND asm "    \".globl ${sym}\\n.hidden ${sym}\\n.balign 16\\n${sym}:\\n.incbin \\\"${DIR}/${f}\\\"\\n.byte 0\\n\"  // ${digest}\n")
  string(APPEND decls "extern \"C\" const char ${sym}[];\n")
  string(APPEND table "      {\"dist/${f}\", std::string_view(${sym}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time from ${DIR}; do not edit.
#include \"internal/embed/embed.h\"

__asm__(
    \".section .rodata\\n\"
${asm}    \".previous\\n\");

${decls}
namespace quorvel::embed {
const std::vector<File>& ${SYMBOL}() {
  static const std::vector<File> files = {
${table}  };
  return files;
}
}  // namespace quorvel::embed
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
