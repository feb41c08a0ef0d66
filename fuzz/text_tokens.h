// The tokenizer under test, behind a plain interface (see text_tokens.cpp).
#ifndef KUVO_MESHTAL_FUZZ_TEXT_TOKENS_H
#define KUVO_MESHTAL_FUZZ_TEXT_TOKENS_H

#include <cstddef>
#include <vector>

// Splits a line into pieces that point into the caller's buffer, which must outlive them.
struct Piece {
    const char* data;
    std::size_t size;
};

// Discards whatever *out held before.
std::size_t tokenize(const char* begin, const char* end, std::vector<Piece>* out);
bool line_is_blank(const char* begin, const char* end);
// Advances the caller's p; count 0 leaves it in place.
bool skip_tokens(const char*& p, const char* end, int count);
bool byte_is_space(unsigned char c);
bool token_equals(const Piece& piece, const char* literal, std::size_t n);

#endif
