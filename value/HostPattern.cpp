// HostPattern: linear-time host pattern matching (contract in
// value/HostPattern.h).
//
// A pattern is literal pieces separated by "*". The first piece must begin
// the host and the last must end it; every piece between is taken at its
// leftmost place after the one before. Taking the leftmost place never loses
// a match (whatever a later place allows, the earlier one allows too, as the
// "*" around it take up the difference), so no choice is ever undone. Each
// piece is found with the Knuth-Morris-Pratt search, which reads every host
// character once, so one match costs at most a few passes over host and
// pattern, however many "*" the pattern holds.
#include "value/HostPattern.h"

#include <cassert>
#include <cstddef>
#include <string>
#include <vector>

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// Position of the first occurrence of piece in text at or after from, letters
// compared without regard to case; npos when there is none.
std::size_t findIgnoringCase(std::string_view text, std::size_t from, std::string_view piece) {
    if (piece.empty()) return from;
    // border[i]: length of the longest proper prefix of piece[0..i] that is
    // also its suffix.
    std::vector<std::size_t> border(piece.size(), 0);
    for (std::size_t i = 1, k = 0; i < piece.size(); ++i) {
        while (k > 0 && lowerAscii(piece[i]) != lowerAscii(piece[k])) k = border[k - 1];
        if (lowerAscii(piece[i]) == lowerAscii(piece[k])) ++k;
        border[i] = k;
    }
    for (std::size_t i = from, k = 0; i < text.size(); ++i) {
        while (k > 0 && lowerAscii(text[i]) != lowerAscii(piece[k])) k = border[k - 1];
        if (lowerAscii(text[i]) == lowerAscii(piece[k])) ++k;
        if (k == piece.size()) return i + 1 - piece.size();
    }
    return std::string_view::npos;
}

}  // namespace

bool matchHostPattern(std::string_view pattern, std::string_view host) {
    const std::size_t firstStar = pattern.find('*');
    if (firstStar == std::string_view::npos) return equalsIgnoringCase(pattern, host);

    const std::size_t lastStar = pattern.rfind('*');
    const std::string_view head = pattern.substr(0, firstStar);
    const std::string_view tail = pattern.substr(lastStar + 1);
    if (head.size() + tail.size() > host.size()) return false;
    if (!equalsIgnoringCase(head, host.substr(0, head.size()))) return false;
    if (!equalsIgnoringCase(tail, host.substr(host.size() - tail.size()))) return false;

    // The pieces between the first and the last "*" lie, in order, in the
    // host between head and tail.
    const std::string_view middle = host.substr(0, host.size() - tail.size());
    std::size_t at = head.size();
    std::size_t pieceStart = firstStar + 1;
    while (pieceStart <= lastStar) {
        std::size_t pieceEnd = pattern.find('*', pieceStart);
        assert(pieceEnd != std::string_view::npos && pieceEnd <= lastStar);
        const std::string_view piece = pattern.substr(pieceStart, pieceEnd - pieceStart);
        const std::size_t found = findIgnoringCase(middle, at, piece);
        if (found == std::string_view::npos) return false;
        at = found + piece.size();
        pieceStart = pieceEnd + 1;
    }
    return true;
}
