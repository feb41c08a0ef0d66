// The tokenizer of reader/text.h, compiled alone: this file is built once
// with MESHTAL_UNICODE_SPACES (the Python 3 table) and once without (the
// Python 2 table), each into its own fuzz target, so that the two tables
// never meet in one program.
#include "../kuvo_splitters/meshtal/reader/text.h"

#include "text_tokens.h"

namespace {

using meshtal::text::TokenRange;

}  // namespace

std::size_t tokenize(const char* begin, const char* end, std::vector<Piece>* out) {
    out->clear();
    const char* p = begin;
    TokenRange t;
    while (meshtal::text::next_token(p, end, t)) out->push_back(Piece{t.begin, t.size()});
    return out->size();
}

bool line_is_blank(const char* begin, const char* end) { return meshtal::text::is_blank(begin, end); }

bool skip_tokens(const char*& p, const char* end, int count) { return meshtal::text::skip_tokens(p, end, count); }

bool byte_is_space(unsigned char c) { return meshtal::core::is_space(static_cast<char>(c)); }

bool token_equals(const Piece& piece, const char* literal, std::size_t n) {
    TokenRange t{piece.data, piece.data + piece.size};
    return t.equals(literal, n);
}
