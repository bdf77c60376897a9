# Turns the page file into the page reply: its header lines, with the page's
# exact length, and the page's bytes unchanged, as one constant.
# Usage: cmake -DPAGE=<page file> -DOUT=<generated .cpp> -P embed_page.cmake
file(READ "${PAGE}" page_hex HEX)
string(LENGTH "${page_hex}" hex_length)
math(EXPR page_length "${hex_length} / 2")

set(head "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ${page_length}\r\n\r\n")
string(LENGTH "${head}" head_length)
string(HEX "${head}" head_hex)

string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${head_hex}${page_hex}")
# Twenty bytes a line keeps the generated file readable.
string(REGEX REPLACE "(('[^']*',){20})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUT}.tmp"
"// Generated from the page file by the build; do not edit.
#include \"replies.h\"

const char kPageReply[] = {
    ${bytes}
};
const size_t kPageReplyLength = sizeof(kPageReply);
const size_t kPageBodyOffset = ${head_length};
const size_t kPageBodyLength = ${page_length};
")
# Only a changed page makes the sources that use it build again.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
